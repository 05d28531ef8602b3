// Attaching a process to a simulated device: the address-space reservation made at load, the
// device's shared objects, the shared data section, power cycles, and the load-time entry.
//
// Fixed layout, the same in every process and for every device:
//   shared_section_address - 1 page   host header of the shared section (magic, version, size)
//   shared_section_address            the library's shared state block
//   memory_banks[i].system_virt       bank i, mapped whole (flag-0 mappings lie in it)
//   private_area_address              per-process (flag-1) mappings
//   internal_memory_address           the internal memory bank (where it can be mapped)
// The whole range from the header page to the end of the private area, and the internal
// memory's range, are reserved at load, so that nothing else lands there. The task lock object
// goes wherever the kernel puts it: nobody keeps its address.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>

#include "platform/linux/host_internal.h"
#include "platform/platform.h"

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

using namespace host_internal;

static_assert(host::shared_section_address + host::shared_section_reserve <=
              host::memory_banks[0].system_virt);
static_assert(host::memory_banks[0].system_virt + host::memory_banks[0].size <=
              host::memory_banks[1].system_virt);
static_assert(host::memory_banks[1].system_virt + host::memory_banks[1].size <=
              host::memory_banks[2].system_virt);
static_assert(host::memory_banks[2].system_virt + host::memory_banks[2].size <=
              host::private_area_address);
// Below the shadow memory of AddressSanitizer on x86_64.
static_assert(host::private_area_address + host::private_area_size <= 0x7fff8000u);

namespace host_internal {
int bank_fd[bank_count] = {-1, -1, -1};
}

namespace {

constexpr uint32_t section_magic = 0x5356524F;  // "ORVS"
constexpr uint32_t section_version = 4;  // 2: the record of decisions; 3: the reshaping record;
                                          // 4: the next-fit index kept exact

// The first page of the state object, ahead of the library's block.
struct section_header {
    uint32_t magic;
    uint32_t version;
    uint32_t section_size;  // bytes of the library's block
    uint32_t header_size;   // bytes ahead of the block: one page
};

pthread_mutex_t device_mutex = PTHREAD_MUTEX_INITIALIZER;

// All below are changed only under device_mutex.
bool reserved = false;
bool attached = false;
char current_system[max_system_name + 1] = "";
// The library's initial image, remembered from its os_shared_section call, so that attaching to
// another device can create that device's block too.
const void* section_image = nullptr;
uint32_t section_image_size = 0;  // bytes of the image; the rest of the block is zero
uint32_t section_size = 0;        // bytes of the library's block
void* section = nullptr;
size_t section_length = 0;  // of the whole mapping, header page included
bool section_refused = false;

bool loaded = false;  // the library entry accepted the process attach

uintptr_t reservation_start() { return host::shared_section_address - page_size(); }
constexpr uintptr_t reservation_end = uintptr_t{host::private_area_address} + host::private_area_size;

size_t round_up(size_t value, size_t unit) { return (value + unit - 1) / unit * unit; }

bool valid_system_name(const std::string& name) {
    if (name.empty() || name.size() > max_system_name) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool reserve_range(uintptr_t start, uintptr_t end) {
    void* memory = mmap(reinterpret_cast<void*>(start), end - start, PROT_NONE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (memory == reinterpret_cast<void*>(start)) return true;
    // A kernel without MAP_FIXED_NOREPLACE takes the address as a hint only.
    const int error = errno;
    if (memory != MAP_FAILED) munmap(memory, end - start);
    report_error("wce_orvi: cannot reserve 0x%lx-0x%lx for the system-wide mappings: %s\n",
                 static_cast<unsigned long>(start), static_cast<unsigned long>(end),
                 memory == MAP_FAILED ? std::strerror(error) : "the range is taken");
    return false;
}

constexpr uintptr_t internal_memory_start = host::internal_memory_address;
constexpr uintptr_t internal_memory_end = internal_memory_start + host::internal_memory_size;

bool reserve_address_space() {
    if (reserved) return true;
    if (!reserve_range(reservation_start(), reservation_end)) return false;
    if (host::internal_memory_mappable &&
        !reserve_range(internal_memory_start, internal_memory_end)) {
        munmap(reinterpret_cast<void*>(reservation_start()), reservation_end - reservation_start());
        return false;
    }
    reserved = true;
    return true;
}

void object_path(char* out, size_t capacity, const char* system, const char* what) {
    // A cut name could open another device's object: leave an empty name, which opens nothing.
    const int length = std::snprintf(out, capacity, "/orvi.%s.%s", system, what);
    if (length < 0 || static_cast<size_t>(length) >= capacity) out[0] = 0;
}

struct section_fill {
    const void* image;
    uint32_t image_size;
    uint32_t size;  // of the block; zero beyond the image
};

bool fill_section(void* memory, size_t, const void* context) {
    const section_fill& fill = *static_cast<const section_fill*>(context);
    section_header* header = static_cast<section_header*>(memory);
    header->magic = section_magic;
    header->version = section_version;
    header->section_size = fill.size;
    header->header_size = static_cast<uint32_t>(page_size());
    // The object is new, so its pages read as zero until written: copy only the pages of the
    // image that hold something, and the zero parts (the next-fit indexes' pool) cost no page.
    const auto* image = static_cast<const char*>(fill.image);
    char* target = static_cast<char*>(memory) + page_size();
    static constexpr char zeros[4096] = {};
    for (uint32_t offset = 0; offset < fill.image_size; offset += sizeof zeros) {
        const uint32_t length = std::min<uint32_t>(sizeof zeros, fill.image_size - offset);
        if (std::memcmp(image + offset, zeros, length) != 0) {
            std::memcpy(target + offset, image + offset, length);
        }
    }
    return true;
}

// Maps the state object of the current device, creating it from the remembered image.
bool map_section() {
    if (section_size > host::shared_section_reserve) {
        report_error("wce_orvi: shared section of %u bytes is larger than its %u-byte reserve\n",
                     section_size, host::shared_section_reserve);
        return false;
    }
    const size_t length = page_size() + round_up(section_size, page_size());
    const section_fill fill{section_image, section_image_size, section_size};
    const int fd = open_or_create(current_system, "state", length, fill_section, &fill);
    if (fd < 0) return false;
    struct stat info {};
    if (fstat(fd, &info) != 0 || static_cast<size_t>(info.st_size) != length) {
        report_error("wce_orvi: device '%s' was made by another build (state object of %lld bytes, "
                     "%zu expected); power-cycle it\n",
                     current_system, static_cast<long long>(info.st_size), length);
        close(fd);
        return false;
    }
    void* memory = mmap(reinterpret_cast<void*>(reservation_start()), length,
                        PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
    close(fd);
    if (memory == MAP_FAILED) {
        report_error("wce_orvi: cannot map the state of device '%s': %s\n", current_system,
                     std::strerror(errno));
        restore_reservation(reservation_start(), length);
        return false;
    }
    if (host::state_block_offset(memory, length, section_size) != page_size()) {
        report_error("wce_orvi: device '%s' was made by another build; power-cycle it\n",
                     current_system);
        restore_reservation(reservation_start(), length);
        return false;
    }
    section = static_cast<char*>(memory) + page_size();
    section_length = length;
    return true;
}

// Opens the bank object "<what>" of the current device, at least `size` bytes long, and maps its
// first `length` bytes at `address`. Returns the descriptor, or -1 (and says why).
int map_bank(const char* what, uint32_t size, uintptr_t address, uint32_t length) {
    char name[128];
    object_path(name, sizeof name, current_system, what);
    const int fd = shm_open(name, O_RDWR | O_CREAT, 0600);
    if (fd < 0) {
        report_error("wce_orvi: cannot open %s: %s\n", name, std::strerror(errno));
        return -1;
    }
    // Growing an object to its size allocates nothing, and leaves what others wrote alone.
    struct stat info;
    if (fstat(fd, &info) != 0 ||
        (static_cast<uint64_t>(info.st_size) < size && ftruncate(fd, size) != 0)) {
        report_error("wce_orvi: cannot size %s: %s\n", name, std::strerror(errno));
        close(fd);
        return -1;
    }
    void* memory = mmap(reinterpret_cast<void*>(address), length, PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_FIXED, fd, 0);
    if (memory == MAP_FAILED) {
        report_error("wce_orvi: cannot map %s: %s\n", name, std::strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

bool internal_memory_mapped = false;  // under device_mutex

bool map_banks() {
    for (uint32_t i = 0; i < bank_count; ++i) {
        const host::memory_bank& bank = host::memory_banks[i];
        bank_fd[i] = map_bank(bank.name, bank.size, bank.system_virt, bank.size);
        if (bank_fd[i] < 0) return false;
    }
    if (!host::internal_memory_mappable) return true;
    // Nobody maps the internal memory per process: the descriptor is not kept.
    const int fd = map_bank(host::internal_memory_object, host::internal_memory_object_size,
                            internal_memory_start, host::internal_memory_size);
    if (fd < 0) return false;
    close(fd);
    internal_memory_mapped = true;
    return true;
}

void detach_locked() {
    if (section != nullptr) {
        restore_reservation(reservation_start(), section_length);
        section = nullptr;
        section_length = 0;
    }
    for (uint32_t i = 0; i < bank_count; ++i) {
        if (bank_fd[i] < 0) continue;
        restore_reservation(host::memory_banks[i].system_virt, host::memory_banks[i].size);
        close(bank_fd[i]);
        bank_fd[i] = -1;
    }
    if (internal_memory_mapped) {
        restore_reservation(internal_memory_start, host::internal_memory_size);
        internal_memory_mapped = false;
    }
    unmap_private_mappings();
    detach_task_lock();
    attached = false;
}

std::string& system_name_storage() {
    static std::string name;
    return name;
}

}  // namespace

namespace host_internal {

size_t page_size() {
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

void report_error(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length < 0) return;
    if (static_cast<size_t>(length) >= sizeof text) length = sizeof text - 1;
    ssize_t ignored = write(STDERR_FILENO, text, static_cast<size_t>(length));
    (void)ignored;
}

bool restore_reservation(uintptr_t address, size_t length) {
    void* memory = mmap(reinterpret_cast<void*>(address), length, PROT_NONE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    return memory == reinterpret_cast<void*>(address);
}

void lock_device() { pthread_mutex_lock(&device_mutex); }
void unlock_device() { pthread_mutex_unlock(&device_mutex); }

int open_or_create(const char* system, const char* what, size_t length,
                   bool (*fill)(void* memory, size_t length, const void* context),
                   const void* context) {
    static std::atomic<uint32_t> temporary_counter{0};
    char name[128];
    object_path(name, sizeof name, system, what);
    // A few rounds: another process may publish between our open and our link, or a power
    // cycle may remove the object between its link and our open.
    for (int round = 0; round < 8; ++round) {
        int fd = shm_open(name, O_RDWR, 0);
        if (fd >= 0) return fd;
        if (errno != ENOENT) {
            report_error("wce_orvi: cannot open %s: %s\n", name, std::strerror(errno));
            return -1;
        }
        char temporary[160];
        char what_tmp[96];
        std::snprintf(what_tmp, sizeof what_tmp, "tmp-%s-%ld-%u", what, static_cast<long>(getpid()),
                      temporary_counter.fetch_add(1));
        object_path(temporary, sizeof temporary, system, what_tmp);
        fd = shm_open(temporary, O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd < 0) {
            report_error("wce_orvi: cannot create %s: %s\n", temporary, std::strerror(errno));
            return -1;
        }
        bool filled = ftruncate(fd, static_cast<off_t>(length)) == 0;
        if (filled) {
            void* memory = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            filled = memory != MAP_FAILED && fill(memory, length, context);
            if (memory != MAP_FAILED) munmap(memory, length);
        }
        char from[200];
        char to[200];
        std::snprintf(from, sizeof from, "%s%s", shm_folder, temporary);
        std::snprintf(to, sizeof to, "%s%s", shm_folder, name);
        const int linked = filled ? link(from, to) : -1;
        const int link_error = errno;
        shm_unlink(temporary);
        if (linked == 0) return fd;
        close(fd);
        if (!filled) {
            report_error("wce_orvi: cannot fill %s: %s\n", temporary, std::strerror(link_error));
            return -1;
        }
        if (link_error != EEXIST) {
            report_error("wce_orvi: cannot publish %s: %s\n", name, std::strerror(link_error));
            return -1;
        }
        // Someone else published first: take theirs.
    }
    report_error("wce_orvi: %s keeps appearing and vanishing\n", name);
    return -1;
}

}  // namespace host_internal

void* os_shared_section(const void* initial_image, uint32_t image_size, uint32_t size) {
    lock_device();
    if (section == nullptr && initial_image != nullptr && size != 0 && image_size <= size &&
        section_image == nullptr) {
        section_image = initial_image;
        section_image_size = image_size;
        section_size = size;
        if (attached && !map_section()) section_refused = true;
    }
    void* result = section;
    unlock_device();
    return result;
}

namespace host {

bool attach(const std::string& system) {
    if (!valid_system_name(system)) {
        host_internal::report_error(
            "wce_orvi: '%s' is no device name (1 to %zu letters, digits, '_' or '-')\n",
            system.c_str(), max_system_name);
        return false;
    }
    lock_device();
    bool ok = reserve_address_space();
    if (ok) {
        detach_locked();
        std::snprintf(current_system, sizeof current_system, "%s", system.c_str());
        system_name_storage() = system;
        // Libraries loaded later (the remote client library) and helper processes started from
        // here find the same device.
        setenv("ORVI_SYSTEM", current_system, 1);
        ok = attach_task_lock(current_system) && map_banks() && remap_private_mappings() &&
             (section_image == nullptr || map_section());
        if (ok) {
            attached = true;
        } else {
            detach_locked();
            host_internal::report_error("wce_orvi: cannot attach to device '%s'\n", current_system);
        }
    }
    unlock_device();
    reload_environment();
    return ok;
}

const std::string& system_name() { return system_name_storage(); }

bool power_cycle(const std::string& system) {
    if (!valid_system_name(system)) return false;
    DIR* folder = opendir(shm_folder);
    if (folder == nullptr) return false;
    const std::string prefix = "orvi." + system + ".";
    bool removed = false;
    while (const dirent* entry = readdir(folder)) {
        if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) != 0) continue;
        const std::string name = std::string("/") + entry->d_name;
        if (shm_unlink(name.c_str()) == 0) removed = true;
    }
    closedir(folder);
    return removed;
}

bool device_exists(const std::string& system) {
    if (!valid_system_name(system)) return false;
    const int fd = shm_open(object_name(system, "state").c_str(), O_RDONLY, 0);
    if (fd < 0) return false;
    close(fd);
    return true;
}

std::string object_name(const std::string& system, const char* what) {
    return "/orvi." + system + "." + what;
}

size_t state_block_offset(const void* object, size_t length, uint32_t block_size) {
    if (object == nullptr || length < sizeof(section_header)) return 0;
    const section_header* header = static_cast<const section_header*>(object);
    const bool sound = header->magic == section_magic && header->version == section_version &&
                       header->section_size == block_size && header->header_size == page_size() &&
                       length == page_size() + round_up(block_size, page_size());
    return sound ? header->header_size : 0;
}

void reload_environment() {
    reload_debug_sink();
    reload_fail_map();
}

}  // namespace host

namespace {

// The host's stand-in for the device loader: attach to the device, then tell the library. A
// process whose library cannot be loaded does not start.
__attribute__((constructor)) void load_library() {
    const char* system = std::getenv("ORVI_SYSTEM");
    if (system == nullptr || *system == 0) system = "default";
    if (!host::attach(system)) _exit(127);
    const uint32_t accepted = orvi_library_entry(library_process_attach);
    lock_device();
    const bool refused = section_refused;
    unlock_device();
    if (accepted == 0 || refused) {
        host_internal::report_error("wce_orvi: the library refused to load on device '%s'\n",
                                    system);
        _exit(127);
    }
    loaded = true;
}

__attribute__((destructor)) void unload_library() {
    if (loaded) orvi_library_entry(library_process_detach);
}

}  // namespace
