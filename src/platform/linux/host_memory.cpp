// Physical memory of the simulated device. Each bank is a shared-memory object, mapped whole at
// its fixed address when the device is attached, so a system-wide (flag 0) mapping is only a
// translation, valid in every process at once. A per-process (flag 1) mapping maps the covering
// pages of the bank object again, into this process's private area. Nothing touches a page
// before a client does.
#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/linux/host_internal.h"
#include "platform/refused_mappings.h"
#include "platform/platform.h"

using namespace host_internal;

namespace {

struct private_mapping {
    uint32_t virt;         // address handed out
    uint32_t map_base;     // first page of the mapping
    uint32_t map_length;   // whole pages
    uint32_t bank;         // index into host::memory_banks
    uint32_t bank_offset;  // of map_base in the bank object
};

// Kept in address order. Changed only under the device lock.
constexpr uint32_t max_private_mappings = 64;
private_mapping mappings[max_private_mappings];
uint32_t mapping_count = 0;

// The bank that holds [phys, phys + size) whole; bank_count when none does.
uint32_t find_bank(uint32_t phys, uint32_t size) {
    for (uint32_t i = 0; i < bank_count; ++i) {
        const host::memory_bank& bank = host::memory_banks[i];
        // Unsigned: a phys below the bank wraps to a huge offset.
        const uint32_t offset = phys - bank.phys;
        if (offset < bank.size && size <= bank.size - offset) return i;
    }
    return bank_count;
}

// First free stretch of `length` bytes in the private area, or 0.
uint32_t find_gap(uint32_t length) {
    uint32_t cursor = host::private_area_address;
    const uint32_t end = host::private_area_address + host::private_area_size;
    for (uint32_t i = 0; i < mapping_count; ++i) {
        if (mappings[i].map_base - cursor >= length) return cursor;
        cursor = mappings[i].map_base + mappings[i].map_length;
    }
    return end - cursor >= length ? cursor : 0;
}

bool map_private(const private_mapping& mapping) {
    void* address = reinterpret_cast<void*>(uintptr_t{mapping.map_base});
    void* memory = mmap(address, mapping.map_length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED,
                        bank_fd[mapping.bank], static_cast<off_t>(mapping.bank_offset));
    return memory == address;
}

uint32_t map_private_range(uint32_t bank, uint32_t offset, uint32_t size) {
    const uint32_t page = static_cast<uint32_t>(page_size());
    const uint32_t first = offset / page * page;
    const uint32_t length = (offset + size + page - 1) / page * page - first;
    if (mapping_count == max_private_mappings || bank_fd[bank] < 0) return 0;
    const uint32_t base = find_gap(length);
    if (base == 0) return 0;
    const private_mapping mapping{base + (offset - first), base, length, bank, first};
    if (!map_private(mapping)) {
        restore_reservation(base, length);
        return 0;
    }
    uint32_t at = 0;
    while (at < mapping_count && mappings[at].map_base < base) ++at;
    std::memmove(&mappings[at + 1], &mappings[at], (mapping_count - at) * sizeof mappings[0]);
    mappings[at] = mapping;
    ++mapping_count;
    return mapping.virt;
}

}  // namespace

uint32_t get_virtual_address(uint32_t phys, uint32_t size, uint32_t flag) {
    if (size == 0 || flag > 1 || mapping_refused(phys)) return 0;
    const uint32_t bank = find_bank(phys, size);
    if (bank == bank_count) return 0;
    const uint32_t offset = phys - host::memory_banks[bank].phys;
    lock_device();
    uint32_t virt = 0;
    if (flag == 0) {
        // The bank is mapped at its fixed address while the device is attached.
        if (bank_fd[bank] >= 0) virt = host::memory_banks[bank].system_virt + offset;
    } else {
        virt = map_private_range(bank, offset, size);
    }
    unlock_device();
    return virt;
}

// A per-process mapping is unmapped and its addresses reserved again. A system-wide range stays
// mapped: it is the same memory every other process of the device still uses, and it costs
// nothing while no page of it is touched.
void free_virtual_address(uint32_t virt, uint32_t) {
    lock_device();
    for (uint32_t i = 0; i < mapping_count; ++i) {
        if (mappings[i].virt != virt) continue;
        restore_reservation(mappings[i].map_base, mappings[i].map_length);
        std::memmove(&mappings[i], &mappings[i + 1], (mapping_count - i - 1) * sizeof mappings[0]);
        --mapping_count;
        break;
    }
    unlock_device();
}

namespace host_internal {

void unmap_private_mappings() {
    for (uint32_t i = 0; i < mapping_count; ++i) {
        restore_reservation(mappings[i].map_base, mappings[i].map_length);
    }
}

bool remap_private_mappings() {
    for (uint32_t i = 0; i < mapping_count; ++i) {
        if (!map_private(mappings[i])) {
            report_error("wce_orvi: cannot map again the per-process mapping at 0x%x: %s\n",
                         mappings[i].virt, std::strerror(errno));
            return false;
        }
    }
    return true;
}

void reload_fail_map() { set_refused_mappings(std::getenv("ORVI_SIM_FAIL_MAP"), report_error); }

}  // namespace host_internal
