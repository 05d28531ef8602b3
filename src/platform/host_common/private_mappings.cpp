// Physical memory of the simulated device, as the hosts share it. Each bank is an object of the
// device, mapped whole at its fixed address while the device is attached, so a system-wide
// (flag 0) mapping is only a translation, valid in every process at once. A per-process (flag 1)
// mapping maps the covering part of the bank's object again, for this process alone: the host
// says how and where. Nothing touches a page before a client does.
#include <cstring>

#include "platform/host_common/host_common.h"
#include "platform/platform.h"
#include "platform/refused_mappings.h"

using namespace host_internal;

namespace {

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

uint32_t map_private_range(uint32_t bank, uint32_t offset, uint32_t size) {
    if (mapping_count == max_private_mappings) return 0;
    private_mapping mapping{};
    if (!map_private(bank, offset, size, &mapping)) return 0;
    uint32_t at = 0;
    while (at < mapping_count && mappings[at].map_base < mapping.map_base) ++at;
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
    if (bank_open(bank)) {
        // The bank is mapped at its fixed address while the device is attached.
        virt = flag == 0 ? host::memory_banks[bank].system_virt + offset
                         : map_private_range(bank, offset, size);
    }
    unlock_device();
    return virt;
}

// A per-process mapping is undone. A system-wide range stays mapped: it is the same memory every
// other process of the device still uses, and it costs nothing while no page of it is touched.
void free_virtual_address(uint32_t virt, uint32_t) {
    lock_device();
    for (uint32_t i = 0; i < mapping_count; ++i) {
        if (mappings[i].virt != virt) continue;
        unmap_private(mappings[i]);
        std::memmove(&mappings[i], &mappings[i + 1], (mapping_count - i - 1) * sizeof mappings[0]);
        --mapping_count;
        break;
    }
    unlock_device();
}

namespace host_internal {

uint32_t private_area_gap(uint32_t length) {
    uint32_t cursor = host::private_area_address;
    const uint32_t end = host::private_area_address + host::private_area_size;
    for (uint32_t i = 0; i < mapping_count; ++i) {
        if (mappings[i].map_base - cursor >= length) return cursor;
        cursor = mappings[i].map_base + mappings[i].map_length;
    }
    return end - cursor >= length ? cursor : 0;
}

void unmap_private_mappings() {
    for (uint32_t i = 0; i < mapping_count; ++i) unmap_private(mappings[i]);
}

bool remap_private_mappings() {
    for (uint32_t i = 0; i < mapping_count; ++i) {
        if (!map_private_again(mappings[i])) return false;
    }
    return true;
}

}  // namespace host_internal
