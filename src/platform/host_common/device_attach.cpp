// Attaching a process to a simulated device, as the hosts share it: the device's name, its
// shared data section (the state object: a host header, then the library's shared state block),
// the order in which a device's objects are attached and let go, and the load-time entry. Each
// host opens and maps the objects its own way (host_common.h lists what it supplies).
//
// Fixed layout, the same in every process and for every device:
//   shared_section_address - header    host header of the shared section (magic, version, size)
//   shared_section_address             the library's shared state block
//   memory_banks[i].system_virt        bank i, mapped whole (flag-0 mappings lie in it)
//   internal_memory_address            the internal memory bank (where it can be mapped)
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/host_common/host_common.h"
#include "platform/platform.h"

using namespace host_internal;

static_assert(host::shared_section_address + host::shared_section_reserve <=
              host::memory_banks[0].system_virt);
static_assert(host::memory_banks[0].system_virt + host::memory_banks[0].size <=
              host::memory_banks[1].system_virt);
static_assert(host::memory_banks[1].system_virt + host::memory_banks[1].size <=
              host::memory_banks[2].system_virt);
static_assert(host::memory_banks[2].system_virt + host::memory_banks[2].size <=
              host::private_area_address);

namespace {

constexpr uint32_t section_magic = 0x5356524F;  // "ORVS"
constexpr uint32_t section_version = host::state_layout_version;

// The host header, at the start of the state object ahead of the library's block.
struct section_header {
    uint32_t magic;
    uint32_t version;
    uint32_t section_size;  // bytes of the library's block
    uint32_t header_size;   // bytes ahead of the block: state_header_bytes()
};
static_assert(sizeof(section_header) == 16);

// All below are changed only under the device lock.
bool attached = false;
char current_system[max_system_name + 1] = "";
// The library's initial image, remembered from its os_shared_section call, so that attaching to
// another device can create that device's block too.
const void* section_image = nullptr;
uint32_t section_image_size = 0;  // bytes of the image; the rest of the block is zero
uint32_t section_size = 0;        // bytes of the library's block
void* section = nullptr;          // the library's block; its mapping starts a header below
uint32_t section_length = 0;      // of the whole mapping, header included
bool section_refused = false;

bool loaded = false;  // the library entry accepted the process attach

uint64_t round_up(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

// Maps the state object of the current device, creating it from the remembered image.
bool map_section() {
    if (section_size > host::shared_section_reserve) {
        report_error("wce_orvi: shared section of %u bytes is larger than its %u-byte reserve\n",
                     section_size, host::shared_section_reserve);
        return false;
    }
    const uint32_t header = state_header_bytes();
    const uint32_t length = header + static_cast<uint32_t>(round_up(section_size, header));
    void* memory = map_state(current_system, length,
                             state_fill{section_image, section_image_size, section_size});
    if (memory == nullptr) return false;
    if (host::state_block_offset(memory, length, section_size) != header) {
        report_error("wce_orvi: device '%s' was made by another build; power-cycle it\n",
                     current_system);
        unmap_state(memory, length);
        return false;
    }
    section = static_cast<char*>(memory) + header;
    section_length = length;
    return true;
}

void detach_locked() {
    if (section != nullptr) {
        unmap_state(static_cast<char*>(section) - state_header_bytes(), section_length);
        section = nullptr;
        section_length = 0;
    }
    unmap_banks();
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

void report_error(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length < 0) return;
    if (static_cast<size_t>(length) >= sizeof text) length = sizeof text - 1;
    write_standard_error(text, static_cast<size_t>(length));
}

bool valid_system_name(const char* name) {
    const size_t length = std::strlen(name);
    if (length == 0 || length > max_system_name) return false;
    for (size_t i = 0; i < length; ++i) {
        const char c = name[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

void fill_state_object(void* memory, const state_fill& fill) {
    section_header* header = static_cast<section_header*>(memory);
    header->magic = section_magic;
    header->version = section_version;
    header->section_size = fill.size;
    header->header_size = state_header_bytes();
    // The object is new, so its pages read as zero until written: copy only the parts of the
    // image that hold something, and the zero parts (the next-fit indexes' pool, the record of
    // decisions) cost no page.
    const auto* image = static_cast<const char*>(fill.image);
    char* target = static_cast<char*>(memory) + state_header_bytes();
    static constexpr char zeros[4096] = {};
    for (uint32_t offset = 0; offset < fill.image_size; offset += sizeof zeros) {
        const uint32_t length = std::min<uint32_t>(sizeof zeros, fill.image_size - offset);
        if (std::memcmp(image + offset, zeros, length) != 0) {
            std::memcpy(target + offset, image + offset, length);
        }
    }
}

bool load_library(const char* system) {
    if (!host::attach(system)) return false;
    const uint32_t accepted = orvi_library_entry(library_process_attach);
    lock_device();
    const bool refused = section_refused;
    unlock_device();
    if (accepted == 0 || refused) {
        report_error("wce_orvi: the library refused to load on device '%s'\n", system);
        return false;
    }
    loaded = true;
    return true;
}

void unload_library() {
    if (loaded) orvi_library_entry(library_process_detach);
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
    if (!valid_system_name(system.c_str())) {
        report_error("wce_orvi: '%s' is no device name (1 to %u letters, digits, '_' or '-')\n",
                     system.c_str(), static_cast<unsigned>(max_system_name));
        return false;
    }
    lock_device();
    bool ok = reserve_device_addresses();
    if (ok) {
        detach_locked();
        std::snprintf(current_system, sizeof current_system, "%s", system.c_str());
        system_name_storage() = system;
        publish_system_name(current_system);
        ok = attach_task_lock(current_system) && map_banks(current_system) &&
             remap_private_mappings() && (section_image == nullptr || map_section());
        if (ok) {
            attached = true;
        } else {
            detach_locked();
            report_error("wce_orvi: cannot attach to device '%s'\n", current_system);
        }
    }
    unlock_device();
    reload_environment();
    return ok;
}

const std::string& system_name() { return system_name_storage(); }

size_t state_block_offset(const void* object, size_t length, uint32_t block_size) {
    if (object == nullptr || length < sizeof(section_header)) return 0;
    const section_header* header = static_cast<const section_header*>(object);
    const uint32_t header_bytes = state_header_bytes();
    const bool sound = header->magic == section_magic && header->version == section_version &&
                       header->section_size == block_size && header->header_size == header_bytes &&
                       length == header_bytes + round_up(block_size, header_bytes);
    return sound ? header->header_size : 0;
}

void reload_environment() {
    reload_debug_sink();
    reload_fail_map();
}

}  // namespace host
