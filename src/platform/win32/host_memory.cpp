// Per-process mappings on Win32 (host_common/private_mappings.cpp keeps their table): another
// view of the covering allocation units of a bank's file, wherever Windows puts it (a 32-bit
// process has no address above 4 GiB).
#include <windows.h>

#include "platform/refused_mappings.h"
#include "platform/win32/host_internal.h"

namespace host_internal {

bool map_private(uint32_t bank, uint32_t offset, uint32_t size, private_mapping* mapping) {
    const uint32_t first = offset / allocation_unit * allocation_unit;
    const uint32_t length = offset + size - first;
    void* view = map_view(bank_objects[bank], first, length, 0);
    if (view == nullptr) return false;
    const uint32_t base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(view));
    *mapping = private_mapping{base + (offset - first), base, length, bank, first};
    return true;
}

bool map_private_again(const private_mapping& mapping) {
    if (map_view(bank_objects[mapping.bank], mapping.bank_offset, mapping.map_length,
                 mapping.map_base) != nullptr) {
        return true;
    }
    report_error("wce_orvi: cannot map again the per-process mapping at 0x%x: error %lu\n",
                 mapping.virt, GetLastError());
    return false;
}

void unmap_private(const private_mapping& mapping) {
    UnmapViewOfFile(reinterpret_cast<void*>(uintptr_t{mapping.map_base}));
}

void reload_fail_map() {
    char list[1024];
    const DWORD length = GetEnvironmentVariableA("ORVI_SIM_FAIL_MAP", list, sizeof list);
    set_refused_mappings(length > 0 && length < sizeof list ? list : nullptr, report_error);
}

}  // namespace host_internal
