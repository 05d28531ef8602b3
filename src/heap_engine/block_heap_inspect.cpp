/*
 * Walks a heap's chain of block headers and adds them up into statistics or a list of the largest
 * free runs. Both reports take the heap's lock and then step the same iterator with merging on, so
 * neighbouring free blocks count as one run while the headers in the heap stay as they are. The
 * iterator takes no lock itself.
 */
#include "heap_engine/block_heap_inspect.h"

#include <cstring>

#include "heap_engine/chain_walk.h"

namespace {

// The block the walk reaches behind `block`, or 0 where it ends: at the last block, and where
// the walk along the chain stops (a chain overwritten by a client), so that a statistics walk
// always finishes and never reads a header off its alignment; the heap checker names such damage.
uint32_t block_behind(const mem_heap* heap, uint32_t block) {
    if (block_at(block)->last_flag != 0) return 0;
    chain_walk walk = chain_walk_from(*heap, block);
    if (!chain_walk_on(walk)) return 0;
    chain_walk_step(walk);
    return chain_walk_on(walk) ? walk.block : 0;
}

}  // namespace

void mem_heap_iter_init(mem_heap_iter* iter, const mem_heap* heap) {
    iter->heap = heap;
    iter->current_block = 0;
}

uint32_t mem_heap_iter_next(mem_heap_iter* iter, block_header* copy, uint32_t merge) {
    uint32_t reached = 0;
    // 0 means the walk has not begun. At the end `current_block` keeps the last block reached, so
    // further calls yield nothing again instead of starting over.
    if (iter->current_block == 0) {
        if (chain_walk_on(chain_walk_begin(*iter->heap))) reached = iter->heap->start_block;
    } else {
        reached = block_behind(iter->heap, iter->current_block);
    }
    std::memset(copy, 0, sizeof *copy);
    if (reached == 0) return 0;

    iter->current_block = reached;
    std::memcpy(copy, block_at(reached), sizeof *copy);
    if (merge != 0 && copy->free_flag != 0) {
        for (;;) {
            const uint32_t following = block_behind(iter->heap, iter->current_block);
            if (following == 0 || block_at(following)->free_flag == 0) break;
            // Moving on with the run makes the next call resume behind it. Only the copy's size
            // grows: free blocks of 32 and 48 bytes come out as one of 80, the second header
            // counted as usable room.
            iter->current_block = following;
            copy->size += block_at(following)->size;
        }
    }
    return 1;
}

uint32_t mem_heap_data_size(const block_header* copy) {
    const uint32_t data = copy->size - block_header_bytes;
    // A 48-byte block in use has 36 bytes behind its header; with a pad of 15 that gives 21.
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
    // Equals the sizes of the blocks reached, so it falls short of the area when a damaged chain
    // ends the walk early.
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
        // Unfilled entries are 0 and so give way first. In a full list of 40, 100 and 68, a run of
        // 80 replaces the 40.
        uint32_t smallest = 0;
        for (uint32_t i = 1; i < count; ++i) {
            if (list[i] < list[smallest]) smallest = i;
        }
        if (logical > list[smallest]) list[smallest] = logical;
    }
    mem_unlock(heap);
}
