// The code of the exclusive heaps for this process, put together above the regions that
// implement it: the registry reaches it only by a set's number.
#include "heap_manager/operation_sets.h"
#include "regions/exclusive_regions.h"

const exclusive_heap_code exclusive_heaps = {
    {
        /* heap_func_none */
        {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
        /* heap_func_graphics */
        {graphics_malloc, graphics_free, graphics_init, graphics_stats, graphics_resize, nullptr,
         nullptr, nullptr},
        /* heap_func_carve */
        {carve_malloc, carve_free, carve_init, carve_stats, nullptr, carve_can_remove, nullptr,
         nullptr},
        /* heap_func_imem */
        {imem_malloc, imem_free, imem_init, imem_stats, nullptr, nullptr, imem_switch_claimed,
         imem_publish_claimed},
    },
    carve_prepare,
    regions_repair_after_dead_holder,
};
