// Read-only walks over a block heap: an iterator that can present a run of neighbouring free
// blocks as one, the logical size of a block, and the statistics every heap of the library
// reports in one record (exclusive regions fill the same record their own way).
#pragma once

#include <cstddef>
#include <cstdint>

#include "heap_engine/block_heap.h"

inline constexpr uint32_t largest_free_entries = 64;

// Ten counters, then the sizes of the largest free runs (no particular order, 0 when unfilled).
struct heap_stats_counters {
    uint32_t total;         // header_bytes + used_bytes + free_bytes + pad_bytes
    uint32_t block_count;   // blocks in use plus free runs
    uint32_t used_blocks;   // blocks in use
    uint32_t header_bytes;  // 12 per item counted in block_count
    uint32_t used_bytes;    // requested sizes of the blocks in use
    uint32_t free_bytes;    // logical sizes of the free runs
    uint32_t pad_bytes;     // pad of the blocks in use
    uint32_t largest_free;  // largest free run, 0 when none
    uint32_t max_used;      // the heap's high-water mark
    uint32_t max_request;   // the heap's largest request
};
static_assert(sizeof(heap_stats_counters) == 40);

struct heap_stats {
    heap_stats_counters counters;
    uint32_t largest_free_list[largest_free_entries];
};
static_assert(sizeof(heap_stats) == 40 + 4 * largest_free_entries);
static_assert(offsetof(heap_stats, largest_free_list) == 40);

// One walk over a heap. The walker holds the heap's lock from the first step to the last.
struct mem_heap_iter {
    const mem_heap* heap;
    uint32_t current_block;  // block yielded last (or last block of the run yielded last); 0 first
};

void mem_heap_iter_init(mem_heap_iter* iter, const mem_heap* heap);

// Copies the next block's header into `copy` (all zero at the end); with `merge`, a free block
// absorbs the free blocks behind it into the copy's size. 1 when a block was yielded, else 0.
uint32_t mem_heap_iter_next(mem_heap_iter* iter, block_header* copy, uint32_t merge);

// Bytes a caller can use (free) or asked for (in use).
uint32_t mem_heap_data_size(const block_header* copy);

// Fills the ten counters (under the heap's lock); leaves the list alone.
void mem_heap_stats(const mem_heap* heap, heap_stats* stats);

// Fills `list` with the logical sizes of the `count` largest free runs (under the heap's lock).
void mem_heap_largest_free(const mem_heap* heap, uint32_t count, uint32_t* list);
