#include <atomic>

#include "heap_manager/decision_record.h"
#include "platform/platform.h"
#include "regions/exclusive_regions.h"
#include "regions/recorded_fatal_report.h"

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

// Held by the thread that switches the memory on or off, from the claim under the task lock to
// the outcome published under it again.
constexpr uint32_t switch_claim = 0;
static_assert(switch_claim < zik_claims);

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

// A switch-off that failed goes to the error device; the release goes on all the same.
uint32_t switch_off_reported() {
    const uint32_t switched = imem_switch_off();
    if (switched == 0) recorded_fatal_report(__FILE_NAME__, __LINE__);
    return switched;
}

// Set when this thread took over from a client that died switching the memory off: that
// switch-off may never have been made, and the next holder must not find the last one's bytes,
// so it is made before the switch-on. Read and written only by the holder of the claim.
bool switch_off_owed = false;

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
    const uint32_t power = switch_state.imem_enabled;
    if (power == imem_on) {
        if (record.used_bytes != 0) return 0;
        record.used_bytes = size;
        return record.base;
    }
    // Off, or switching: only the holder of the claim switches. A live thread switching keeps
    // it, so this request is refused; one that died switching let go of it, and left the region
    // free (it lent nothing, or had taken the buffer back), so this request takes over.
    if (zik_claim_take(switch_claim) == 0) return 0;
    if (power != imem_off) {
        decide(power == imem_switching_on ? decision_imem_taken_over_switching_on
                                          : decision_imem_taken_over_switching_off,
               {.id = id});
    }
    switch_off_owed = power == imem_switching_off;
    switch_state.imem_enabled = imem_switching_on;
    return heap_malloc_claimed;
}

int32_t imem_free(uint32_t address, id_size_pair* pair, uint32_t) {
    region_rec& record = imem();
    imem_switch& switch_state = state().imem;
    if (switch_state.imem_enabled != imem_on || address != record.base) return -1;
    // Nobody switches while the memory is on; a claim that cannot be taken (the platform is out
    // of descriptors) leaves the buffer lent rather than switch off unclaimed.
    if (zik_claim_take(switch_claim) == 0) return -1;
    pair->id = record.owner_id;
    pair->size = record.used_bytes;
    // The word first: a holder that dies before the loan is cleared leaves a loan while
    // switching, which the repair undoes (regions_repair_after_dead_holder).
    switch_state.imem_enabled = imem_switching_off;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    record.owner_id = imem_no_holder;
    record.used_bytes = 0;
    return heap_free_claimed;
}

uint32_t imem_switch_claimed() {
    if (state().imem.imem_enabled != imem_switching_on) return switch_off_reported();
    if (switch_off_owed) {
        switch_off_owed = false;
        switch_off_reported();
    }
    return imem_switch_on();
}

uint32_t imem_publish_claimed(uint32_t switched, uint32_t size) {
    region_rec& record = imem();
    imem_switch& switch_state = state().imem;
    uint32_t address = 0;
    if (switch_state.imem_enabled == imem_switching_on && switched != 0) {
        record.owner_id = imem_client_id;
        record.used_bytes = size;
        // The word last: until it says on, the repair after a holder that died here undoes the
        // loan, whose address was never returned.
        std::atomic_signal_fence(std::memory_order_seq_cst);
        switch_state.imem_enabled = imem_on;
        address = record.base;
    } else {
        // A switch-on that failed, or any switch-off: off and free, whatever the switch-off said.
        switch_state.imem_enabled = imem_off;
    }
    zik_claim_free(switch_claim);
    return address;
}

int32_t imem_stats(heap_stats* stats) {
    single_buffer_stats(imem(), stats);
    return 0;
}
