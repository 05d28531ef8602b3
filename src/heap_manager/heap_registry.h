// Heap manager: the registry of at most eight heaps, allocation and release by client id, the
// per-client totals and the failure record.
//
// A heap whose start and attribute select an operation set is exclusive and answers through
// that set; every other heap is general and is run by the block heap engine, with each buffer
// framed by an alloc_header and an alloc_trailer and starting on a 1 KB boundary.
#pragma once

#include <cstddef>
#include <cstdint>

#include "heap_manager/shared_state.h"

// --- Framing of general-heap buffers ------------------------------------------------------

inline constexpr uint16_t alloc_marker = 0xFEED;
inline constexpr uint32_t alloc_magic = 0x4956524F;  // "ORVI" in memory order
inline constexpr uint32_t check_value_bits = 76;     // first 9.5 bytes of the block header
inline constexpr uint32_t spacer_request = 965;      // block of 992: the next data starts at +1024
inline constexpr uint32_t buffer_alignment = 1024;

// The first 20 bytes of a general-heap block's data, in front of the caller's bytes.
struct alloc_header {
    uint32_t size;     // bytes the caller asked for
    uint16_t id;       // the caller's client id, always below 26
    uint16_t marker;   // alloc_marker
    uint8_t unused[12];
};
static_assert(sizeof(alloc_header) == 20);
static_assert(offsetof(alloc_header, id) == 4);
static_assert(offsetof(alloc_header, marker) == 6);

// At the first multiple of 4 at or after the end of the caller's bytes.
struct alloc_trailer {
    uint32_t magic;  // alloc_magic
    uint32_t check;  // crc32_bits over the block header's first 76 bits, seeded with the magic
};
static_assert(sizeof(alloc_trailer) == 8);

// Offset of the address handed out from its block: block header + alloc_header.
inline constexpr uint32_t buffer_offset = sizeof(block_header) + sizeof(alloc_header);

// Block size a general-heap buffer of `size` bytes takes: the smallest multiple of 1024 holding
// block header, alloc_header, the bytes rounded up to 4 and the trailer. 0 when that does not fit
// in 32 bits.
inline uint32_t framed_block_size(uint32_t size) {
    constexpr uint64_t framing = sizeof(block_header) + sizeof(alloc_header) + sizeof(alloc_trailer);
    const uint64_t block =
        (((uint64_t{size} + 3) & ~uint64_t{3}) + framing + buffer_alignment - 1) &
        ~uint64_t{buffer_alignment - 1};
    return block > UINT32_MAX ? 0 : static_cast<uint32_t>(block);
}

// What a general heap's block heap is asked for a buffer of `size` bytes (size_adj): the request
// whose block is framed_block_size(size). UINT32_MAX, which no block heap can serve, when that
// block does not fit in 32 bits.
inline uint32_t block_request_size(uint32_t size) {
    const uint32_t block = framed_block_size(size);
    return block != 0 ? block - 24 : UINT32_MAX;
}

inline uint32_t trailer_address(uint32_t buffer, uint32_t size) {
    return (buffer + size + 3) & ~uint32_t{3};
}

uint32_t block_check_value(const block_header* block);

// The alloc_header of `buffer` when it is a live buffer of the general heap in `entry`:
// a block in use inside the area, of the size its header's request needs, with marker, id,
// trailer magic and check value sound. Null for anything else (released, interior, stale,
// foreign or forged addresses).
const alloc_header* live_buffer(const heap_entry* entry, uint32_t buffer);

// --- Operation sets of exclusive heaps ------------------------------------------------------

struct id_size_pair {
    uint32_t id;
    uint32_t size;
};

// An empty (null) operation means the set has no such operation.
struct heap_func {
    uint32_t (*malloc)(uint32_t size, uint32_t id, uint32_t attr);
    int32_t (*free)(uint32_t address, id_size_pair* pair, uint32_t heap_index);
    int32_t (*init)(uint32_t start, uint32_t size, uint32_t attr);
    int32_t (*stats)(heap_stats* stats);
    int32_t (*resize)(uint32_t address, uint32_t new_size);
    int32_t (*can_remove)(uint32_t start);
};

inline constexpr uint32_t heap_func_sets = 4;
extern const heap_func heap_func_table[heap_func_sets];

// This process's code for operation set `set` (heap_func_set); all empty for heap_func_none.
inline const heap_func& heap_func_for(uint32_t set) {
    return heap_func_table[set < heap_func_sets ? set : heap_func_none];
}

inline bool is_general(const heap_entry& entry) { return entry.heap.total_bytes != 0; }

// --- Registry -------------------------------------------------------------------------------

// Zeroes the registry, failure record, switches, totals, snapshot area, memory plan and switch
// state; leaves the client id table, the initialised flag, the HEAP words and the region table.
void heap_state_reset();

// The operation set a heap registered with `start` and `attr` gets.
uint32_t select_heap_func(uint32_t start, uint32_t attr);

// Adds a heap in the first free slot: 0 when added, -1 when refused, otherwise the nonzero
// result of the region's init operation.
int32_t heap_register(uint32_t start, uint32_t size, uint32_t attr);

// Slot of the first heap with start <= address < end, or -1.
int32_t containing_heap(uint32_t address);

// Attribute of client `id` (running the carve-out preparation for attribute 2): 0, or -1.
int32_t id_to_attr(uint32_t id, uint32_t* attr);

// Behind orvi_malloc: the address of a buffer of `size` bytes for client `id`, or 0.
uint32_t alloc_by_id(uint32_t size, uint32_t id);

// Behind orvi_free.
void release_ptr(uint32_t address);

// Prints the per-client report when `id` is 99.
void report_id_totals(uint32_t id);

inline constexpr uint32_t report_id = 99;
