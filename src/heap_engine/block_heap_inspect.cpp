/*
 * Walks the chain of block headers by adding each block's size to its address, and builds the
 * heap's statistics and its list of largest free runs on that one walk. Both reports take the
 * heap's lock, step the iterator with merging on until it yields nothing, then unlock. The
 * iterator takes no lock itself and changes only its own position and the caller's copy.
 */
#include "heap_engine/block_heap_inspect.h"

#include <cstring>

namespace {

// The walk ends at the last block. A block whose size would not take the walk forward inside
// the area to another block boundary (a chain overwritten by a client) ends it too, so that a
// statistics walk always finishes and never reads a header off its alignment; the heap checker
// names such damage.
bool ends_walk(const mem_heap* heap, uint32_t block) {
    const block_header* header = block_at(block);
    const uint32_t area_end = heap->start_block + heap->total_bytes;
    // Comparing with the distance left, not adding size to the address, keeps a huge size from
    // wrapping past 32 bits. A block ending exactly at the area's end stops the walk too.
    return header->last_flag != 0 || header->size < block_granularity ||
           header->size % block_granularity != 0 || header->size >= area_end - block;
}

}  // namespace

void mem_heap_iter_init(mem_heap_iter* iter, const mem_heap* heap) {
    iter->heap = heap;
    iter->current_block = 0;
}

uint32_t mem_heap_iter_next(mem_heap_iter* iter, block_header* copy, uint32_t merge) {
    uint32_t reached = 0;
    if (iter->current_block == 0) {
        reached = iter->heap->start_block;
    } else if (!ends_walk(iter->heap, iter->current_block)) {
        reached = iter->current_block + block_at(iter->current_block)->size;
    }
    std::memset(copy, 0, sizeof *copy);
    // The position stays on the final block, so further calls keep returning 0.
    if (reached == 0) return 0;

    iter->current_block = reached;
    std::memcpy(copy, block_at(reached), sizeof *copy);
    // Only the copy grows; the heap's own headers stay split. Free blocks of 32 and 48 yield one
    // copy of size 80, and the next step starts behind the second.
    if (merge != 0 && copy->free_flag != 0) {
        for (;;) {
            if (ends_walk(iter->heap, iter->current_block)) break;
            const uint32_t following = iter->current_block + block_at(iter->current_block)->size;
            if (block_at(following)->free_flag == 0) break;
            iter->current_block = following;
            copy->size += block_at(following)->size;
        }
    }
    return 1;
}

uint32_t mem_heap_data_size(const block_header* copy) {
    const uint32_t data = copy->size - block_header_bytes;
    return copy->free_flag != 0 ? data : data - copy->pad;
}

void mem_heap_stats(const mem_heap* heap, heap_stats* stats) {
    mem_lock(heap);
    heap_stats_counters& counters = stats->counters;
    counters = heap_stats_counters{};
    counters.max_used = heap->max_used;
    counters.max_request = heap->max_request;

    mem_heap_iter iter;
    block_header copy;
    mem_heap_iter_init(&iter, heap);
    while (mem_heap_iter_next(&iter, &copy, 1) != 0) {
        const uint32_t logical = mem_heap_data_size(&copy);
        counters.block_count += 1;
        counters.header_bytes += block_header_bytes;
        if (copy.free_flag != 0) {
            counters.free_bytes += logical;
            if (logical > counters.largest_free) counters.largest_free = logical;
        } else {
            counters.used_blocks += 1;
            counters.used_bytes += logical;
            counters.pad_bytes += copy.pad;
        }
    }
    // Each item's header, logical size and pad add up to its size, so this sums the blocks walked.
    counters.total =
        counters.header_bytes + counters.used_bytes + counters.free_bytes + counters.pad_bytes;
    mem_unlock(heap);
}

void mem_heap_largest_free(const mem_heap* heap, uint32_t count, uint32_t* list) {
    mem_lock(heap);
    std::memset(list, 0, sizeof(uint32_t) * count);

    mem_heap_iter iter;
    block_header copy;
    mem_heap_iter_init(&iter, heap);
    while (mem_heap_iter_next(&iter, &copy, 1) != 0) {
        if (copy.free_flag == 0) continue;
        const uint32_t logical = copy.size - block_header_bytes;
        // The smallest entry gives way, so count must be at least 1. With two entries, runs of 20,
        // 50 and 30 leave 30 and 50.
        uint32_t smallest = 0;
        for (uint32_t i = 1; i < count; ++i) {
            if (list[i] < list[smallest]) smallest = i;
        }
        if (logical > list[smallest]) list[smallest] = logical;
    }
    mem_unlock(heap);
}
