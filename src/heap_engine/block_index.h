// The next-fit index of a block heap: derived state beside the chain that answers the scan's
// question (from the rover, in address order, the first run of free blocks that holds a
// request, no run wrapping past the area's end) and finds the runs of more than one free block
// that the scan merges on its way. A scan that passes index_chain_steps blocks goes on through
// it, and then reads only the headers of the blocks it merges and takes, and those in any order.
//
// The area is cut into granules of 32 bytes from start_block. Two bitmaps cover it: a bit per
// granule where a block starts, and a bit per block start whose block is in use; a block reaches
// to the next start. Taking, splitting, releasing and merging write single bits. Above them, per
// 64-bit word of the bitmaps (2 KB of area) and per group of 64 words (128 KB): the longest free
// block that starts there, kept lazily (a change marks its word dirty, and a search brings up to
// date only the groups it looks at), and a mark per word where a block was released, or a split
// left a free block in front of a free one, since a search last looked: the only places where
// two free blocks can have come to follow each other. A search skips whole groups and words that
// hold neither a block long enough nor a mark.
//
// An index covers a heap whose blocks all start on a granule. A chain the index cannot show (a
// block that starts between granules, a header that disagrees with the index) takes the index
// out of step; the heap then runs on the scan over the chain until the index is built again.
//
// The indexes live in one pool in memory that every process of the device shares; a heap finds
// its index by the address of its record. Nothing in the pool is a process's address.
#pragma once

#include <cstddef>
#include <cstdint>

#include "heap_engine/block_format.h"

inline constexpr uint32_t index_granule = 32;
inline constexpr uint32_t index_group_words = 64;  // words of a bitmap under one group summary
inline constexpr uint32_t index_records = 8;
inline constexpr uint32_t index_pool_bytes = 250 * 1024;
// An index costs at most this share of the heap it indexes; smaller heaps run without one.
inline constexpr uint32_t index_cost_share = 64;

// The index of one heap: its place in the pool and its shape. A record with heap 0 is unused.
struct block_index {
    uint32_t heap;      // system-wide address of the mem_heap record it indexes
    uint32_t offset;    // bytes from the start of the pool's data
    uint32_t bytes;     // bytes of its data (see index_view in block_index.cpp)
    uint32_t granules;  // granules of the area (the last one may be half)
    uint32_t words;     // 64-bit words of each bitmap
    uint32_t groups;    // groups of index_group_words words
    uint32_t in_step;   // 1 while the index agrees with the chain (or is to be built from it)
    uint32_t built;     // 1 when the data shows the chain, 0 while it is to be built from it
    uint32_t touched;   // words of the bitmaps that may hold a block start since the data was clear
    uint32_t idle;      // requests since a scan last went on through the index
};
static_assert(sizeof(block_index) == 40);

struct block_index_pool {
    block_index records[index_records];
    uint32_t clean_from;  // every byte of data from here on is zero
    uint32_t built;       // records with `built` set: while 0, no heap looks for its index
    uint64_t data[index_pool_bytes / 8];
};
static_assert(offsetof(block_index_pool, data) == index_records * 40 + 8);

// An index is built from the chain when a scan first passes index_chain_steps blocks without
// finding its block, and kept in step while scans keep needing it. After index_idle_requests
// requests plus one per two blocks of the heap with no such scan, it is dropped until the next
// one. That is about where its upkeep on every request has cost what one such scan saves (a
// header read per block), so a heap whose long scans are rare keeps it only briefly, and one
// whose scans find their blocks near the rover pays nothing for it. Building it again is a walk
// over the chain, what one long scan over the chain cost without it.
inline constexpr uint32_t index_idle_requests = 64;


// This process's view of the device's pool, set with the shared state block.
extern block_index_pool* index_pool_block;

// Bytes of the index of an area of `total_bytes`; 0 when the area is too small to be worth one
// (it would cost more than 1/64 of the area).
uint32_t block_index_bytes(uint32_t total_bytes);

// The index of `heap` when it has one in step and built, otherwise null. Inline for the test that
// no heap has an index built, which is all a heap pays for one while its scans stay short.
block_index* block_index_built(const mem_heap* heap);
inline block_index* block_index_of(const mem_heap* heap) {
    if (index_pool_block == nullptr || index_pool_block->built == 0) return nullptr;
    return block_index_built(heap);
}

// Whether `heap` has an index in step, built or to be built.
bool block_index_kept(const mem_heap* heap);

// The index for a scan of `heap` that passed index_chain_steps blocks: block_index_of, after
// building an index that is to be built (null when its chain cannot be shown).
[[gnu::noinline]] block_index* block_index_for_long_scan(mem_heap* heap);

// Counts a request on `heap`, whose index is built; `went_on` when its scan went on through the
// index. Drops an index that no scan needed for long.
[[gnu::noinline]] void index_note_request(const mem_heap* heap, block_index* index, bool went_on);

// Forgets every index (the records; the data is cleared when it is used again).
void block_index_forget_all();

// Drops the index of `heap`, if it has one.
void block_index_detach(const mem_heap* heap);

// Gives `heap`, just initialised as one free block, a fresh index after the last one in use.
// False (and no index) when the pool has no room or the area is too small for one.
bool block_index_attach_fresh(const mem_heap* heap);

// Builds the indexes of `heaps` afresh from their chains, in this order from the start of the
// pool, forgetting any other. A heap whose chain the index cannot show, or that finds no room,
// runs without one.
void block_index_rebuild(const mem_heap* const* heaps, uint32_t count);

// Whether the index of `heap` agrees with its chain: nullptr when it does or when the heap has
// no index in step, otherwise what disagrees (a static text) and the block in `at`. For the
// heap checker; the chain must have been found sound first.
const char* block_index_disagreement(const mem_heap* heap, uint32_t* at);

// --- Used by the block heap --------------------------------------------------------------------
// Kept out of line: a heap whose scans stay near the rover has no index built and never calls
// them, and its allocation path stays as short as without an index.

// Blocks the scan over the chain visits from the rover before it goes on through the index:
// next fit finds its block within a few blocks of the rover most of the time, and reading their
// headers is then as fast as searching the index. Fewer would build and keep indexes for heaps
// that several processes share with only moderate fragmentation, whose upkeep under the lock
// costs them more than the scans it saves.
inline constexpr uint32_t index_chain_steps = 64;

// The rest of a scan through the index: the scan that began at the rover `began` stands at the
// block `current` (its round not yet over). The block taken (0 when none holds `needed`), with
// the merges, the rover and block_count exactly as the scan over the chain leaves them. Sets
// `in_step` false (and leaves the index out of step) when a header it reads disagrees with the
// index; the caller then goes on over the chain.
[[gnu::noinline]] uint32_t index_scan_from(mem_heap* heap, block_index* index, uint32_t needed, uint32_t current,
                         uint32_t began, bool* in_step);

// Records that the free block `absorbed` went into the free block `into` in front of it. False
// (and the index out of step) when the index did not show them so.
[[gnu::noinline]] bool index_note_absorbed(const mem_heap* heap, block_index* index, uint32_t into,
                         uint32_t absorbed);

// Records that `block` (at its header's size) is taken and the block that a split left behind it.
[[gnu::noinline]] void index_note_taken(mem_heap* heap, block_index* index, uint32_t block, bool split);

// Records the release of the block `block` (its header still read in use), before any write.
[[gnu::noinline]] void index_note_release(const mem_heap* heap, block_index* index, uint32_t block);

// Records that the whole area became one free block: the index is to be built again.
void index_note_reset(block_index* index);

// Records that `heap` was initialised afresh: its index, if it has one of the area's length, is
// in step again and to be built; one of another length is dropped.
void index_note_init(const mem_heap* heap);
