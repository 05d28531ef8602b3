/*
 * Keeps and reports the loan state of a region that lends one buffer, with used_bytes telling lent
 * from free.
 */
#include <cstring>

#include "regions/exclusive_regions.h"

void single_buffer_stats(const region_rec& record, heap_stats* stats) {
    std::memset(stats, 0, sizeof *stats);
    heap_stats_counters& counters = stats->counters;
    counters.total = record.size;
    counters.used_bytes = record.used_bytes;
    counters.free_bytes = record.size - record.used_bytes;
    counters.largest_free = record.size - record.used_bytes;
    counters.max_used = record.max_used;
    counters.max_request = record.max_request;
    if (record.used_bytes != 0) {
        // The rest of a lent region cannot be lent, so it counts as padding too: 0x1000 lent from
        // 0x200000 gives 0x1FF000 in both pad_bytes and free_bytes.
        counters.pad_bytes = record.size - record.used_bytes;
        counters.block_count = 1;
        counters.used_blocks = 1;
    } else {
        stats->largest_free_list[0] = record.size;
    }
}

void lend_region(region_rec& record, uint32_t size, uint32_t id) {
    record.owner_id = id;
    record.used_bytes = size;
    if (size > record.max_used) record.max_used = size;
}
