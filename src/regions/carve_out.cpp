#include "heap_manager/heap_reshape.h"
#include "heap_manager/in_flight.h"
#include "platform/test_points.h"
#include "platform/platform.h"
#include "regions/exclusive_regions.h"

namespace {

region_rec& carve() { return state().plan[plan_carve]; }
region_rec& heap1_general() { return state().plan[plan_heap1]; }
uint32_t heap1_shrunk_size() { return state().heap1_size - carve_size; }

}  // namespace

int32_t carve_prepare() {
    const region_rec& record = carve();
    if (record.size != 0) return 0;
    reshape_begin(reshape_carve_take);
    const int32_t result = heap_register(record.base, carve_size, record.attr);
    reshape_end();
    return result != 0 ? -1 : 0;
}

int32_t carve_init(uint32_t start, uint32_t size, uint32_t attr) {
    region_rec& record = carve();
    // A nonzero size means the region is already taken, so a second registration fails, as does
    // one that differs from the plan.
    if (record.size != 0 || start != record.base || size != carve_size || attr != record.attr) {
        return -1;
    }
    zik_task_lock();
    region_rec& general = heap1_general();
    if (general.size != heap1_shrunk_size()) {
        if (heap_resize(general.base, heap1_shrunk_size()) != 0) {
            zik_task_free();
            return -1;
        }
        test_point(test_point_id::carve_shrink);
        general.size = heap1_shrunk_size();
    }
    // Set after the shrinking: repair_carve reads a registered region whose record still has size
    // 0 as an unfinished activation.
    record.size = carve_size;
    record.used_bytes = 0;
    zik_task_free();
    return 0;
}

uint32_t carve_malloc(uint32_t size, uint32_t id, uint32_t) {
    region_rec& record = carve();
    if (size > record.max_request) record.max_request = size;
    // Before carve_init the size is 0, so this also refuses every request while the region is not
    // taken.
    if (record.used_bytes != 0 || size == 0 || size > record.size) return 0;
    lend_region(record, size, id);
    return record.base;
}

int32_t carve_free(uint32_t address, id_size_pair* pair, uint32_t) {
    region_rec& record = carve();
    if (record.used_bytes == 0 || address != record.base) return -1;
    pair->id = record.owner_id;
    pair->size = record.used_bytes;
    return carve_give_back() ? 0 : -1;
}

bool carve_give_back() {
    region_rec& record = carve();
    zik_task_lock();
    reshape_begin(reshape_carve_give_back);
    record.used_bytes = 0;
    const bool removed = heap_unregister(record.base) == 0;
    record.size = 0;
    bool grown = false;
    if (removed) {
        test_point(test_point_id::carve_release);
        region_rec& general = heap1_general();
        grown = heap_resize(general.base, state().heap1_size) == 0;
        if (grown) {
            general.size = state().heap1_size;
            record.owner_id = region_owner_released;
        }
    }
    reshape_end();
    zik_task_free();
    return removed && grown;
}

int32_t carve_can_remove(uint32_t start) {
    const region_rec& record = carve();
    return start == record.base && record.used_bytes == 0 ? 1 : 0;
}

int32_t carve_stats(heap_stats* stats) {
    single_buffer_stats(carve(), stats);
    return 0;
}
