// The next-fit index of a block heap: derived state beside the chain that answers the scan's
// question (from the rover, in address order, the first run of free blocks that holds a
// request, no run wrapping past the area's end) and finds the runs of more than one free block
// that the scan merges on its way. A scan that passes index_chain_steps blocks goes on through
// it, and then reads only the headers of the blocks it merges and takes, and those in any order.
//
// The area is cut into granules of 32 bytes from start_block. Two bitmaps cover it: a bit per
// granule where a block starts, and a bit per block start whose block is in use; a block reaches
// to the next start. Above them, per 64-bit word of the bitmaps (2 KB of area) and per group of
// 64 words (128 KB): the longest free block that starts there, and a bit per word that holds a
// free block followed by a free block (the only places where the scan merges). A search skips
// whole groups and words that hold neither a block long enough nor such a pair.
//
// Every part is kept exact once the heap's chain is longer than index_chain_steps blocks (shorter
// chains are scanned in fewer steps than the index would take): the split that makes it that
// long builds the index from those blocks, and from then on taking, splitting, releasing and
// merging each write a few bits and bring the summaries of at most three words (and their spans
// and groups) up to date. No request builds the index over more blocks or brings it up to date
// over many. Only the calls that reshape chains behind the block heap's back (removal, resizing,
// the repair after a dead holder) build it from a whole chain, which they walk anyway.
//
// An index covers a heap whose blocks all start on a granule. A chain the index cannot show (a
// block that starts between granules, a header that disagrees with the index) takes the index
// out of step; the heap then runs on the scan over the chain until it is one free block again
// (initialised or emptied) or its index is built again.
//
// The indexes live in one pool in memory that every process of the device shares; a heap finds
// its index by the address of its record. Nothing in the pool is a process's address.
#pragma once

#include <cstddef>
#include <cstdint>

#include "heap_engine/block_format.h"

inline constexpr uint32_t index_granule = 32;
inline constexpr uint32_t index_group_words = 64;  // words of a bitmap under one group summary
inline constexpr uint32_t index_span_words = 8;    // words under one span summary (8 a group)
inline constexpr uint32_t index_records = 8;
inline constexpr uint32_t index_pool_bytes = 250 * 1024;
// An index costs at most this share of the heap it indexes; smaller heaps run without one.
inline constexpr uint32_t index_cost_share = 64;

// Where each part of an index's data lies, in bytes from the start of the pool's data (the
// parts are described in block_index.cpp). Kept in the record so that each change finds them
// with a load each rather than working out the layout again.
struct block_index_parts {
    uint32_t with_start;
    uint32_t pairs;
    uint32_t group_with_start;
    uint32_t group_longest;
    uint32_t span_longest;
    uint32_t word_longest;
    uint32_t used;
    uint32_t starts;
};
static_assert(sizeof(block_index_parts) == 32);

// The index of one heap: its place in the pool and its shape. A record with heap 0 is unused.
struct block_index {
    uint32_t heap;      // system-wide address of the mem_heap record it indexes
    uint32_t offset;    // bytes from the start of the pool's data
    uint32_t bytes;     // bytes of its data (see index_view in block_index.cpp)
    uint32_t granules;  // granules of the area (the last one may be half)
    uint32_t words;     // 64-bit words of each bitmap
    uint32_t groups;    // groups of index_group_words words
    uint32_t built;     // 1 while the data shows the chain; 0 once the index fell out of step
    uint32_t touched;   // words of the bitmaps that may hold a block start since the data was clear
    block_index_parts parts;
};
static_assert(offsetof(block_index, parts) == 32);
static_assert(sizeof(block_index) == 64);

struct block_index_pool {
    block_index records[index_records];
    uint32_t clean_from;  // every byte of data from here on is zero
    uint32_t built;       // records with `built` set: while 0, no heap looks for its index
    uint64_t data[index_pool_bytes / 8];
};
static_assert(offsetof(block_index_pool, data) == index_records * 64 + 8);

// This process's view of the device's pool, set with the shared state block.
extern block_index_pool* index_pool_block;

// Bytes of the index of an area of `total_bytes`; 0 when the area is too small to be worth one
// (it would cost more than 1/64 of the area).
uint32_t block_index_bytes(uint32_t total_bytes);

// The index of `heap` when it has one in step, otherwise null. Inline for the test that no heap
// has one (the heaps of the start-up benchmark, in memory of one process, do not).
block_index* block_index_in_step(const mem_heap* heap);
inline block_index* block_index_of(const mem_heap* heap) {
    if (index_pool_block == nullptr || index_pool_block->built == 0) return nullptr;
    return block_index_in_step(heap);
}

// Forgets every index (the records; the data is cleared when it is used again).
void block_index_forget_all();

// Drops the index of `heap`, if it has one.
void block_index_detach(const mem_heap* heap);

// Gives `heap` a place for an index after the last one in use; nothing is written there until
// the heap's chain grows longer than index_chain_steps blocks (index_note_long_chain). False
// (and no index) when the pool has no room or the area is too small for one.
bool block_index_attach_fresh(const mem_heap* heap);

// Builds the indexes of `heaps` afresh from their chains, in this order from the start of the
// pool, forgetting any other. A heap whose chain the index cannot show, or that finds no room,
// runs without one.
void block_index_rebuild(const mem_heap* const* heaps, uint32_t count);

// Whether the index of `heap` agrees with its chain: nullptr when it does or when the heap has
// no index in step, otherwise what disagrees (a static text) and the block in `at`. For the
// heap checker; the chain must have been found sound first.
const char* block_index_disagreement(const mem_heap* heap, uint32_t* at);

// --- Used by the block heap ---------------------------------------------------------------------
// Kept out of line: a heap without an index never calls them, and its allocation path stays as
// short as without one.

// Blocks the scan over the chain visits from the rover before it goes on through the index:
// next fit finds its block within a few blocks of the rover most of the time, and reading their
// headers is then as fast as searching the index.
inline constexpr uint32_t index_chain_steps = 16;

// The rest of a scan through the index: the scan that began at the rover `began` stands at the
// block `current` (its round not yet over). The block taken (0 when none holds `needed`), with
// the merges, the rover and block_count exactly as the scan over the chain leaves them. Sets
// `in_step` false (and leaves the index out of step) when a header it reads disagrees with the
// index; the caller then goes on over the chain.
[[gnu::noinline]] uint32_t index_scan_from(mem_heap* heap, block_index* index, uint32_t needed,
                                           uint32_t current, uint32_t began, bool* in_step);

// Records that the free block `into` absorbed the `absorbed` free blocks behind it (its header
// already shows the merged block) and is not taken. False (and the index out of step) when the
// index did not show those blocks so.
[[gnu::noinline]] bool index_note_merged(const mem_heap* heap, block_index* index, uint32_t into,
                                         uint32_t absorbed);

// Records that `block` (at its header's size) is taken, after it absorbed the `absorbed` free
// blocks behind it (0 when none), and the block that a split left behind it.
[[gnu::noinline]] void index_note_taken(mem_heap* heap, block_index* index, uint32_t block, bool split,
                                        uint32_t absorbed);

// Records the release of the block `block` (its header still read in use), before any write.
[[gnu::noinline]] void index_note_release(const mem_heap* heap, block_index* index, uint32_t block);

// Builds the index of `heap`, which has one that is not in step, from its chain: called when a
// split makes the chain index_chain_steps + 1 blocks long, so that it walks that many. Until
// then every scan is shorter than the index would make it; from then on the index is kept in
// step by every change. A chain the index cannot show leaves it out of step.
void index_note_long_chain(const mem_heap* heap);

// Records that the whole area of `heap` became one free block (initialised or emptied): its
// index, if it has one of the area's length, shows that and is in step again; one of another
// length is dropped.
void index_note_one_free_block(const mem_heap* heap);
