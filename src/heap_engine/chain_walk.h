// The walk along a whole chain of blocks by their sizes, from start_block to the area's end:
// the one walk that every reader of a whole chain takes (the heap check, the repair, the
// next-fit index's build and its check, resizing, the statistics walk). A header lies in memory
// any client can write over, so the walk trusts no size: it stands only on blocks whose size
// leads forward, in 16-byte steps, to the area's end or to another block inside it, and stops
// as broken at the first that does not. Every step thus moves at least 16 bytes and stays in
// the area: a walk takes at most total_bytes / 16 steps, however the chain was damaged (a size
// of 0 that names its own block, one that wraps past 4 GiB back to an earlier block, one that
// runs past the end).
#pragma once

#include <cstdint>

#include "heap_engine/block_format.h"

struct chain_walk {
    uint32_t block;  // the block the walk stands on; the area's end once it is through
    uint32_t end;    // the area's end
    bool broken;     // stopped at `block`, whose size leads to no block of the area
};

// Whether the size of the block at `block`, below `end`, leads to `end` or to another block
// inside the area: a multiple of 16 of at least 16 that does not run past `end`.
inline bool size_leads_on(uint32_t block, uint32_t end) {
    const uint32_t size = block_at(block)->size;
    return size >= block_granularity && size % block_granularity == 0 && size <= end - block;
}

// A walk standing on `block` of the chain of `heap` (its start_block for a whole chain), which
// must lie on a 16-byte step of the area; broken at once when its size leads nowhere, or when
// the area itself wraps past 4 GiB.
inline chain_walk chain_walk_from(const mem_heap& heap, uint32_t block) {
    const uint32_t end = heap.start_block + heap.total_bytes;
    chain_walk walk{block, end, end < heap.start_block};
    if (!walk.broken && block != end) walk.broken = !size_leads_on(block, end);
    return walk;
}

inline chain_walk chain_walk_begin(const mem_heap& heap) {
    return chain_walk_from(heap, heap.start_block);
}

// True while the walk stands on a block, whose size then leads on.
inline bool chain_walk_on(const chain_walk& walk) {
    return !walk.broken && walk.block != walk.end;
}

// Steps to the block behind the current one (only while chain_walk_on).
inline void chain_walk_step(chain_walk& walk) {
    walk.block += block_at(walk.block)->size;
    if (walk.block != walk.end) walk.broken = !size_leads_on(walk.block, walk.end);
}

// True when the walk went through to the area's end.
inline bool chain_walk_through(const chain_walk& walk) {
    return !walk.broken && walk.block == walk.end;
}
