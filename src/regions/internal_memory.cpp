#include "error_report/fatal_report.h"
#include "platform/platform.h"
#include "regions/exclusive_regions.h"

namespace {

using remote_switch = uint32_t (*)(uint32_t);

// The remote entry points of this process. An entry point resolved in one process cannot be
// called from another on every platform, so each process resolves them for itself.
struct remote_entry_points {
    remote_switch enable;
    remote_switch disable;
};
remote_entry_points remote{};

region_rec& imem() { return state().plan[plan_imem]; }

uint32_t imem_resolve_remote() {
    if (remote.enable != nullptr) return 1;
    void* module = os_load_library(u"vandrel.dll");
    if (module == nullptr) return 0;
    remote.enable = reinterpret_cast<remote_switch>(
        os_get_proc_address(module, u"orvi_remote_imem_enable"));
    if (remote.enable == nullptr) return 0;
    remote.disable = reinterpret_cast<remote_switch>(
        os_get_proc_address(module, u"orvi_remote_imem_disable"));
    if (remote.disable == nullptr) {
        remote.enable = nullptr;
        return 0;
    }
    return 1;
}

uint32_t imem_switch_on() { return imem_resolve_remote() != 0 ? remote.enable(1) : 0; }
uint32_t imem_switch_off() { return imem_resolve_remote() != 0 ? remote.disable(1) : 0; }

}  // namespace

void imem_forget_remote() { remote = remote_entry_points{}; }

int32_t imem_init(uint32_t start, uint32_t size, uint32_t) {
    region_rec& record = imem();
    if (start != record.base || size > record.size) return -1;
    record.owner_id = imem_no_holder;
    record.used_bytes = 0;
    return 0;
}

uint32_t imem_malloc(uint32_t size, uint32_t id, uint32_t) {
    region_rec& record = imem();
    imem_switch& switch_state = state().imem;
    if (size > record.max_request) record.max_request = size;
    if (id != imem_client_id) return 0;
    // A loan of 0 bytes would keep the region taken with nothing to show for it; like the other
    // exclusive regions, refuse it, and refuse anything the region cannot hold.
    if (size == 0 || size > record.size) return 0;
    if (switch_state.imem_enabled == 0 && imem_switch_on() != 0) {
        record.owner_id = imem_client_id;
        switch_state.imem_enabled = 1;
    }
    if (switch_state.imem_enabled != 1 || record.used_bytes != 0) return 0;
    record.used_bytes = size;
    return record.base;
}

int32_t imem_free(uint32_t address, id_size_pair* pair, uint32_t) {
    region_rec& record = imem();
    imem_switch& switch_state = state().imem;
    if (switch_state.imem_enabled == 0 || address != record.base) return -1;
    pair->id = record.owner_id;
    pair->size = record.used_bytes;
    if (imem_switch_off() == 0) fatal_report(__FILE_NAME__, __LINE__);
    switch_state.imem_enabled = 0;
    record.owner_id = imem_no_holder;
    record.used_bytes = 0;
    return 0;
}

int32_t imem_stats(heap_stats* stats) {
    single_buffer_stats(imem(), stats);
    return 0;
}
