/*
 * Lends the graphics region as one buffer to one client at a time. A request above its current
 * size grows the region over the 4 MB heap, which leaves the registry until the release shrinks
 * the region back.
 */
#include "heap_manager/decision_record.h"
#include "heap_manager/heap_reshape.h"
#include "heap_manager/in_flight.h"
#include "platform/test_points.h"
#include "platform/platform.h"
#include "regions/exclusive_regions.h"

namespace {

region_rec& graphics() { return state().plan[plan_graphics]; }
region_rec& heap_4mb() { return state().plan[plan_4mb]; }

}  // namespace

int32_t graphics_init(uint32_t, uint32_t, uint32_t) {
    graphics().used_bytes = 0;
    return 0;
}

uint32_t graphics_malloc(uint32_t size, uint32_t id, uint32_t) {
    region_rec& record = graphics();
    // Raised before the checks, so the mark also counts requests that are then refused.
    if (size > record.max_request) record.max_request = size;
    if (record.used_bytes != 0) {
        decide(decision_graphics_busy, {.id = id, .size = record.used_bytes});
        return 0;
    }
    // Unsigned wrap makes one test cover both ends: size 0 becomes 0xFFFFFFFF and is refused like
    // an oversized request.
    if (size - 1 > graphics_max_size - 1) {
        decide(decision_graphics_too_big, {.id = id, .size = size});
        return 0;
    }
    if (size <= record.size) {
        lend_region(record, size, id);
        decide(decision_graphics_lent, {.id = id, .address = record.base, .size = size});
        return record.base;
    }
    uint32_t result = 0;
    zik_task_lock();
    // The loan inside the reshaping: a holder that dies before its end leaves the growth undone
    // as if never asked for, the 4 MB heap back in its slot; after it, the region lent.
    reshape_begin(reshape_graphics_grow);
    const int32_t resized = heap_resize(record.base, graphics_max_size);
    if (resized == 0) lend_region(record, size, id);
    reshape_end();
    if (resized != 0) {
        decide(decision_graphics_grow_failed, {.id = id, .size = size});
    } else {
        result = record.base;
    }
    zik_task_free();
    decide(decision_graphics_returned, {.id = id, .address = result, .size = size});
    return result;
}

int32_t graphics_resize(uint32_t, uint32_t new_size) {
    region_rec& neighbour = heap_4mb();
    // Any size other than the maximum means shrinking to the base size.
    if (new_size == graphics_max_size) {
        // The registry changes first, so a refusal here leaves both size records as they were.
        if (heap_unregister(neighbour.base) != 0) return -1;
        test_point(test_point_id::graphics_grow);
        neighbour.size = 0;
        graphics().size = graphics_max_size;
        return 0;
    }
    if (heap_register(neighbour.base, heap_4mb_size, neighbour.attr) != 0) return -1;
    test_point(test_point_id::graphics_shrink);
    neighbour.size = heap_4mb_size;
    graphics().size = graphics_base_size;
    return 0;
}

// Also called by the repair after a dead holder, to finish a release; a nonzero result means the
// region is still grown.
int32_t graphics_shrink_back() {
    reshape_begin(reshape_graphics_shrink);
    const int32_t result = heap_resize(graphics().base, graphics_base_size);
    reshape_end();
    return result;
}

int32_t graphics_free(uint32_t address, id_size_pair* pair, uint32_t) {
    region_rec& record = graphics();
    if (record.used_bytes == 0 || address != record.base) return -1;
    // Copied out before the loan is cleared below, and already filled if the shrink then fails.
    pair->id = record.owner_id;
    pair->size = record.used_bytes;
    // Shrinks while the loan still stands: if the 4 MB heap cannot be registered again, the buffer
    // stays lent and the release fails.
    if (record.size == graphics_max_size && graphics_shrink_back() != 0) return -1;
    record.owner_id = region_owner_released;
    record.used_bytes = 0;
    return 0;
}

int32_t graphics_stats(heap_stats* stats) {
    single_buffer_stats(graphics(), stats);
    return 0;
}
