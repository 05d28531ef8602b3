// Framing of general-heap buffers: the alloc_header in front of the caller's bytes and the
// alloc_trailer behind them, with the block sizes they need and the test of a live buffer. Used
// by allocation and release, the repair after a dead lock holder and the heap check alike.
#pragma once

#include <cstddef>
#include <cstdint>

#include "heap_manager/shared_state.h"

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

// True when following block sizes from the heap's first block reaches `block` exactly.
bool block_of_chain(const mem_heap& heap, uint32_t block);

// The alloc_header of `buffer` when it is a live buffer of the general heap in `entry`, or null
// for anything else (released, interior, stale, foreign or forged addresses).
//
// What lies in front of the caller's bytes decides: a block in use inside the area, whose size
// and pad are exactly those the header's request needs, with marker and id sound. The trailer
// behind the caller's bytes is the first thing a client that writes past its end tramples, so it
// is not the only proof: when its magic or check value fails, the block must be found by walking
// the chain from the heap's first block (the rare path). For a live buffer, `*trailer_damaged`
// (when given) says whether its trailer failed. A forged frame inside another buffer lies in no
// chain.
const alloc_header* live_buffer(const heap_entry* entry, uint32_t buffer,
                                bool* trailer_damaged = nullptr);
