// Physical memory of the simulated device. Each bank is a file of the device, viewed whole at
// its fixed address when the device is attached, so a system-wide (flag 0) mapping is only a
// translation, valid in every process at once. A per-process (flag 1) mapping is another view
// of the covering allocation units of the bank, wherever Windows puts it (a 32-bit process has
// no address above 4 GiB). Nothing touches a page before a client does.
#include <windows.h>

#include <cstring>

#include "platform/platform.h"
#include "platform/refused_mappings.h"
#include "platform/win32/host_internal.h"

using namespace host_internal;

namespace {

struct private_mapping {
    uint32_t virt;         // address handed out
    uint32_t map_base;     // first byte of the view
    uint32_t map_length;   // bytes of the view
    uint32_t bank;         // index into host::memory_banks
    uint32_t bank_offset;  // of map_base in the bank file
};

// Changed only under the device lock.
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
    const uint32_t first = offset / allocation_unit * allocation_unit;
    const uint32_t length = offset + size - first;
    void* view = map_view(bank_objects[bank], first, length, 0);
    if (view == nullptr) return 0;
    const uint32_t base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(view));
    mappings[mapping_count++] = private_mapping{base + (offset - first), base, length, bank, first};
    return base + (offset - first);
}

}  // namespace

uint32_t get_virtual_address(uint32_t phys, uint32_t size, uint32_t flag) {
    if (size == 0 || flag > 1 || mapping_refused(phys)) return 0;
    const uint32_t bank = find_bank(phys, size);
    if (bank == bank_count) return 0;
    const uint32_t offset = phys - host::memory_banks[bank].phys;
    lock_device();
    uint32_t virt = 0;
    if (bank_objects[bank].mapping != nullptr) {
        // The bank is viewed at its fixed address while the device is attached.
        virt = flag == 0 ? host::memory_banks[bank].system_virt + offset
                         : map_private_range(bank, offset, size);
    }
    unlock_device();
    return virt;
}

// A per-process view is unmapped. A system-wide range stays: it is the same memory every other
// process of the device still uses, and it costs nothing while no page of it is touched.
void free_virtual_address(uint32_t virt, uint32_t) {
    lock_device();
    for (uint32_t i = 0; i < mapping_count; ++i) {
        if (mappings[i].virt != virt) continue;
        UnmapViewOfFile(reinterpret_cast<void*>(uintptr_t{mappings[i].map_base}));
        std::memmove(&mappings[i], &mappings[i + 1], (mapping_count - i - 1) * sizeof mappings[0]);
        --mapping_count;
        break;
    }
    unlock_device();
}

namespace host_internal {

void unmap_private_mappings() {
    for (uint32_t i = 0; i < mapping_count; ++i) {
        UnmapViewOfFile(reinterpret_cast<void*>(uintptr_t{mappings[i].map_base}));
    }
}

bool remap_private_mappings() {
    for (uint32_t i = 0; i < mapping_count; ++i) {
        const private_mapping& mapping = mappings[i];
        if (map_view(bank_objects[mapping.bank], mapping.bank_offset, mapping.map_length,
                     mapping.map_base) == nullptr) {
            report_error("wce_orvi: cannot map again the per-process mapping at 0x%x: error %lu\n",
                         mapping.virt, GetLastError());
            return false;
        }
    }
    return true;
}

void reload_fail_map() {
    char list[1024];
    const DWORD length = GetEnvironmentVariableA("ORVI_SIM_FAIL_MAP", list, sizeof list);
    set_refused_mappings(length > 0 && length < sizeof list ? list : nullptr, report_error);
}

}  // namespace host_internal
