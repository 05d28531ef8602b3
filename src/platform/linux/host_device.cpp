// The Linux side of attaching a process to a simulated device (host_common/device_attach.cpp
// has the rest): the address-space reservation made at load, the device's POSIX shared-memory
// objects and their mappings, power cycles, and the load-time entry.
//
// The host header of the shared section takes one page. Per-process (flag-1) mappings lie in
// the private area, behind the banks. The whole range from the header page to the end of the
// private area, and the internal memory's range, are reserved at load, so that nothing else
// lands there. The task lock object goes wherever the kernel puts it: nobody keeps its address.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/linux/host_internal.h"
#include "platform/platform.h"

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

using namespace host_internal;

// Below the shadow memory of AddressSanitizer on x86_64.
static_assert(host::private_area_address + host::private_area_size <= 0x7fff8000u);

namespace host_internal {
int bank_fd[bank_count] = {-1, -1, -1};
}

namespace {

pthread_mutex_t device_mutex = PTHREAD_MUTEX_INITIALIZER;

// Changed only under device_mutex.
bool reserved = false;

uintptr_t reservation_start() { return host::shared_section_address - page_size(); }
constexpr uintptr_t reservation_end = uintptr_t{host::private_area_address} + host::private_area_size;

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

void object_path(char* out, size_t capacity, const char* system, const char* what) {
    // A cut name could open another device's object: leave an empty name, which opens nothing.
    const int length = std::snprintf(out, capacity, "/orvi.%s.%s", system, what);
    if (length < 0 || static_cast<size_t>(length) >= capacity) out[0] = 0;
}

bool fill_section(void* memory, size_t, const void* context) {
    fill_state_object(memory, *static_cast<const state_fill*>(context));
    return true;
}

// Opens the bank object "<what>" of device `system`, at least `size` bytes long, and maps its
// first `length` bytes at `address`. Returns the descriptor, or -1 (and says why).
int map_bank(const char* system, const char* what, uint32_t size, uintptr_t address,
             uint32_t length) {
    char name[128];
    object_path(name, sizeof name, system, what);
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

}  // namespace

namespace host_internal {

size_t page_size() {
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

void write_standard_error(const char* text, size_t length) {
    ssize_t ignored = write(STDERR_FILENO, text, length);
    (void)ignored;
}

bool restore_reservation(uintptr_t address, size_t length) {
    void* memory = mmap(reinterpret_cast<void*>(address), length, PROT_NONE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    return memory == reinterpret_cast<void*>(address);
}

void lock_device() { pthread_mutex_lock(&device_mutex); }
void unlock_device() { pthread_mutex_unlock(&device_mutex); }

void publish_system_name(const char* system) { setenv("ORVI_SYSTEM", system, 1); }

uint32_t state_header_bytes() { return static_cast<uint32_t>(page_size()); }

// The whole range from the header page to the end of the private area, and the internal
// memory's range, are reserved once, so that nothing else lands there.
bool reserve_device_addresses() {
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

void* map_state(const char* system, uint32_t length, const state_fill& fill) {
    const int fd = open_or_create(system, "state", length, fill_section, &fill);
    if (fd < 0) return nullptr;
    struct stat info {};
    if (fstat(fd, &info) != 0 || static_cast<size_t>(info.st_size) != length) {
        report_error("wce_orvi: device '%s' was made by another build (state object of %lld bytes, "
                     "%u expected); power-cycle it\n",
                     system, static_cast<long long>(info.st_size), length);
        close(fd);
        return nullptr;
    }
    void* memory = mmap(reinterpret_cast<void*>(reservation_start()), length,
                        PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
    close(fd);
    if (memory == MAP_FAILED) {
        report_error("wce_orvi: cannot map the state of device '%s': %s\n", system,
                     std::strerror(errno));
        restore_reservation(reservation_start(), length);
        return nullptr;
    }
    return memory;
}

void unmap_state(void* memory, uint32_t length) {
    restore_reservation(reinterpret_cast<uintptr_t>(memory), length);
}

bool map_banks(const char* system) {
    for (uint32_t i = 0; i < bank_count; ++i) {
        const host::memory_bank& bank = host::memory_banks[i];
        bank_fd[i] = map_bank(system, bank.name, bank.size, bank.system_virt, bank.size);
        if (bank_fd[i] < 0) return false;
    }
    if (!host::internal_memory_mappable) return true;
    // Nobody maps the internal memory per process: the descriptor is not kept.
    const int fd = map_bank(system, host::internal_memory_object,
                            host::internal_memory_object_size, internal_memory_start,
                            host::internal_memory_size);
    if (fd < 0) return false;
    close(fd);
    internal_memory_mapped = true;
    return true;
}

void unmap_banks() {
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
}

bool bank_open(uint32_t bank) { return bank_fd[bank] >= 0; }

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

namespace host {

bool power_cycle(const std::string& system) {
    if (!valid_system_name(system.c_str())) return false;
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
    if (!valid_system_name(system.c_str())) return false;
    const int fd = shm_open(object_name(system, "state").c_str(), O_RDONLY, 0);
    if (fd < 0) return false;
    close(fd);
    return true;
}

std::string object_name(const std::string& system, const char* what) {
    return "/orvi." + system + "." + what;
}

}  // namespace host

namespace {

// The host's stand-in for the device loader: attach to the device, then tell the library. A
// process whose library cannot be loaded does not start.
__attribute__((constructor)) void load_into_process() {
    const char* system = std::getenv("ORVI_SYSTEM");
    if (system == nullptr || *system == 0) system = "default";
    if (!load_library(system)) _exit(127);
}

__attribute__((destructor)) void unload_from_process() { unload_library(); }

}  // namespace
