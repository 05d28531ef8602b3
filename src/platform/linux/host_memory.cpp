// Per-process mappings on Linux (host_common/private_mappings.cpp keeps their table): the
// covering pages of a bank object mapped again into this process's private area, at the first
// gap there, and the address-space reservation put back when one is undone.
#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/linux/host_internal.h"
#include "platform/refused_mappings.h"

namespace host_internal {

namespace {

bool map_at_base(const private_mapping& mapping) {
    void* address = reinterpret_cast<void*>(uintptr_t{mapping.map_base});
    void* memory = mmap(address, mapping.map_length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED,
                        bank_fd[mapping.bank], static_cast<off_t>(mapping.bank_offset));
    return memory == address;
}

}  // namespace

bool map_private(uint32_t bank, uint32_t offset, uint32_t size, private_mapping* mapping) {
    const uint32_t page = static_cast<uint32_t>(page_size());
    const uint32_t first = offset / page * page;
    const uint32_t length = (offset + size + page - 1) / page * page - first;
    const uint32_t base = private_area_gap(length);
    if (base == 0) return false;
    *mapping = private_mapping{base + (offset - first), base, length, bank, first};
    if (!map_at_base(*mapping)) {
        restore_reservation(base, length);
        return false;
    }
    return true;
}

bool map_private_again(const private_mapping& mapping) {
    if (map_at_base(mapping)) return true;
    report_error("wce_orvi: cannot map again the per-process mapping at 0x%x: %s\n", mapping.virt,
                 std::strerror(errno));
    return false;
}

void unmap_private(const private_mapping& mapping) {
    restore_reservation(mapping.map_base, mapping.map_length);
}

void reload_fail_map() { set_refused_mappings(std::getenv("ORVI_SIM_FAIL_MAP"), report_error); }

}  // namespace host_internal
