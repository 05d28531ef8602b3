// The part of the repair after a dead task lock holder (heap_manager/heap_repair.h) that knows
// the memory plan: the graphics heap and the carve-out region each change the registry and then
// their records, and a holder that died in between leaves the two disagreeing. Runs under the
// outermost level of the lock with every block chain whole; the registry calls it makes nest.
#include "heap_manager/decision_record.h"
#include "heap_manager/heap_reshape.h"
#include "platform/platform.h"
#include "regions/exclusive_regions.h"

namespace {

int32_t slot_of(uint32_t start, uint32_t func) {
    const shared_state& s = state();
    for (uint32_t index = 0; index < heap_slots; ++index) {
        const heap_entry& entry = s.registry[index];
        if (entry.size != 0 && entry.start == start && entry.func == func) {
            return static_cast<int32_t>(index);
        }
    }
    return -1;
}

void set_slot_size(heap_entry& entry, uint32_t size) {
    entry.size = size;
    entry.end = entry.start + size;
}

// Between operations the graphics heap is either at its base size with the 4 MB heap registered
// behind it, or grown over that heap while it lends more than its base size. A holder that died
// shrinking it (in a release) is carried forward and the release finished; one that died growing
// it (in an allocation, which lent nothing yet) is rolled back.
void repair_graphics() {
    shared_state& s = state();
    region_rec& graphics = s.plan[plan_graphics];
    region_rec& neighbour = s.plan[plan_4mb];
    const int32_t index = slot_of(graphics.base, heap_func_graphics);
    if (index < 0) return;
    heap_entry& entry = s.registry[index];
    const bool neighbour_registered = slot_of(neighbour.base, heap_func_none) >= 0;
    const bool grown = entry.size == graphics_max_size || graphics.size == graphics_max_size;
    const bool lent_grown = graphics.used_bytes > graphics_base_size;

    if (neighbour_registered && (grown || lent_grown)) {
        set_slot_size(entry, graphics_base_size);
        graphics.size = graphics_base_size;
        neighbour.size = heap_4mb_size;
        graphics.used_bytes = 0;
        graphics.owner_id = region_owner_released;
        decide(decision_graphics_shrunk_back, {});
        return;
    }
    if (!neighbour_registered && !lent_grown) {
        set_slot_size(entry, graphics_base_size);
        graphics.size = graphics_base_size;
        if (heap_register(neighbour.base, heap_4mb_size, neighbour.attr) == 0) {
            neighbour.size = heap_4mb_size;
            decide(decision_graphics_growth_undone, {});
            return;
        }
        // No slot for it: stay grown, with the records saying so.
        set_slot_size(entry, graphics_max_size);
        graphics.size = graphics_max_size;
        neighbour.size = 0;
        decide(decision_graphics_left_grown, {});
        return;
    }
    const uint32_t size = neighbour_registered ? graphics_base_size : graphics_max_size;
    const uint32_t neighbour_size = neighbour_registered ? heap_4mb_size : 0;
    if (entry.size != size || graphics.size != size || neighbour.size != neighbour_size) {
        set_slot_size(entry, size);
        graphics.size = size;
        neighbour.size = neighbour_size;
        decide(decision_graphics_records_set, {.size = size});
    }
}

// Between operations the carve-out region is registered with 2 MB and HEAP1's general heap is
// 2 MB shorter, or it is not registered and that heap has all of HEAP1. A holder that died
// activating it is carried forward (or the region taken out again when HEAP1's heap cannot give
// up its tail); one that died releasing it, after the region left the registry, is carried
// forward: HEAP1's heap gets its tail back. The owner stays as it is: a release names nobody
// once its region left the registry (carve_give_back), and a region never lent names whoever it
// named before.
void repair_carve() {
    shared_state& s = state();
    region_rec& carve = s.plan[plan_carve];
    region_rec& general = s.plan[plan_heap1];
    const int32_t heap1 = slot_of(general.base, heap_func_none);
    if (heap1 < 0) return;
    const uint32_t full = s.heap1_size;
    const uint32_t shrunk = full - carve_size;
    const bool registered = slot_of(carve.base, heap_func_carve) >= 0;

    if (registered && carve.size == 0) {
        if (s.registry[heap1].size == shrunk || heap_resize(general.base, shrunk) == 0) {
            carve.size = carve_size;
            carve.used_bytes = 0;
            decide(decision_carve_activation_finished, {});
        } else {
            heap_unregister(carve.base);
            decide(decision_carve_activation_undone, {});
        }
    } else if (!registered) {
        carve.size = 0;
        carve.used_bytes = 0;
        if (s.registry[heap1].size != full && heap_resize(general.base, full) == 0) {
            decide(decision_carve_release_finished, {.size = full});
        }
    }
    if (general.size != s.registry[heap1].size) {
        decide(decision_heap1_record_set, {.size = s.registry[heap1].size, .result = general.size});
        general.size = s.registry[heap1].size;
    }
}

// A reshaping the heap manager put back as it was before. One that served an allocation lent
// nothing yet (its address was never returned), so it stays undone. One that served a release
// is finished from there: the client gave the region back, and a region kept lent to a client
// that died would stay refused to everyone. A repairer that dies finishing it leaves a reshaping
// of the same kind, which the next repair puts back and finishes again.
void settle_reshaping(uint32_t reshaping) {
    shared_state& s = state();
    switch (reshaping) {
        case reshape_graphics_grow:
            decide(decision_graphics_growth_undone, {});
            return;
        case reshape_carve_take:
            decide(decision_carve_activation_undone, {});
            return;
        case reshape_graphics_shrink: {
            region_rec& graphics = s.plan[plan_graphics];
            if (graphics_shrink_back() != 0) {
                decide(decision_graphics_release_left_lent, {});
                return;
            }
            graphics.used_bytes = 0;
            graphics.owner_id = region_owner_released;
            decide(decision_graphics_shrunk_back, {});
            return;
        }
        case reshape_carve_give_back: {
            if (!carve_give_back()) {
                decide(decision_carve_release_not_finished, {.size = s.plan[plan_heap1].size});
                return;
            }
            decide(decision_carve_release_finished, {.size = s.heap1_size});
            return;
        }
        default:
            return;
    }
}

// Between operations the internal memory lends only while it is on. Its loan is published under
// the task lock, the switch word set to on last, and taken back with the word set to switching
// off first; a holder that died in between leaves a loan while the word says switching. Its
// address was never returned (or the buffer was being given back), so the loan is undone: the
// region is free, and the next request takes the switch over from the word.
void repair_internal_memory() {
    shared_state& s = state();
    region_rec& imem = s.plan[plan_imem];
    if (s.imem.imem_enabled == imem_on || imem.used_bytes == 0) return;
    decide(decision_imem_loan_undone, {.size = imem.used_bytes});
    imem.used_bytes = 0;
    imem.owner_id = imem_no_holder;
}

}  // namespace

void regions_repair_after_dead_holder(uint32_t reshaping_undone) {
    settle_reshaping(reshaping_undone);
    repair_graphics();
    repair_carve();
    repair_internal_memory();
    // A holder that died lending a region (lend_region) may have named the owner without the
    // loan's size, or not raised the high-water mark. A region that lends nothing names nobody
    // (0) until its first loan and the released owner after one, and only a loan raises the mark.
    for (const plan_index index : {plan_graphics, plan_carve}) {
        region_rec& record = state().plan[index];
        if (record.used_bytes == 0) record.owner_id = record.max_used == 0 ? 0 : region_owner_released;
        if (record.max_used < record.used_bytes) record.max_used = record.used_bytes;
    }
}
