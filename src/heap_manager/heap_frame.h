// Framing of general-heap buffers: the alloc_header in front of the caller's bytes and the
// alloc_trailer behind them, with the block sizes they need and the test of a live buffer. Used
// by allocation and release, the repair after a dead lock holder and the heap check alike.
#pragma once

#include <cstddef>
#include <cstdint>

#include "address.h"
#include "heap_manager/shared_state.h"

inline constexpr uint16_t alloc_marker = 0xFEED;
inline constexpr uint32_t alloc_magic = 0x4956524F;  // "ORVI" in memory order
inline constexpr uint32_t check_value_bits = 76;     // first 9.5 bytes of the block header
inline constexpr uint32_t spacer_request = 965;      // block of 992: the next data starts at +1024
inline constexpr uint32_t buffer_alignment = 1024;
// The spacer's block and the pad its request leaves in it.
inline constexpr uint32_t spacer_block_size = needed_block_size(spacer_request);
inline constexpr uint32_t spacer_pad = spacer_block_size - block_header_bytes - spacer_request;
static_assert(spacer_block_size == 992 && spacer_pad == 15);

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

// The source tag that allocation and release leave in the header of every block of a general
// heap (heap_registry.cpp makes every call of the block heap there); the check value covers its
// first 12 bits.
inline constexpr uint16_t frame_source_tag = source_file_tag("heap_registry.cpp");

// The line that the release of a general-heap buffer hands the block heap, which writes it into
// the block's header (heap_registry.cpp). No allocation leaves it there, and a client's writes
// into its frame (marker, trailer, bytes) do not reach the header's fields: a header carrying it
// proves the frame released, whatever the client wrote into the frame since.
extern const uint16_t frame_release_line;

// The check value of `block` as allocation leaves it: over its header in use, with the
// library's source tag.
uint32_t armed_check_value(const block_header* block);

// True when following block sizes from the heap's first block reaches `block` exactly.
bool block_of_chain(const mem_heap& heap, uint32_t block);

// Parts of a live buffer's frame that fail, although they decide nothing: not whose total a
// release lowers, nor by how much, nor which block it gives back.
enum frame_damage : uint32_t {
    frame_damage_none = 0,
    frame_damage_marker = 1,   // the alloc_header's marker: written over in front of the bytes
    frame_damage_tag = 2,      // the block header's source tag, not the library's
    frame_damage_trailer = 4,  // the trailer's magic or check value: written past the end
};

struct frame_reading {
    uint32_t damage;       // frame_damage bits, frame_damage_none for a sound frame
    uint32_t armed_check;  // the check value that the trailer holds while the buffer is live
};

// The alloc_header of `buffer` when it is a live buffer of the general heap in `entry`, or null
// for anything else (released, interior, stale, foreign or forged addresses).
//
// What lies in front of the caller's bytes decides: a block in use inside the area, whose size
// and pad are exactly those the header's request needs, with an id below 26. On the common path
// the marker and the trailer behind the caller's bytes (its magic and the check value over the
// block header) confirm it. A client that writes past its end tramples the trailer first, one
// that writes in front of its bytes the marker, and a stray write may hit the source tag: none of
// them decides anything, so a frame that fails on them is a live buffer when its block is found
// by walking the chain from the heap's first block (the rare path). It must keep one of the two
// marks that allocation leaves, the marker or the trailer (the latter perhaps failing on the
// source tag alone). A frame proven released (frame_released) is no live buffer, whatever its
// flag, marker and trailer say; a forged frame inside another buffer lies in no chain.
// `*reading` (when given) says what failed.
const alloc_header* live_buffer(const heap_entry* entry, uint32_t buffer,
                                frame_reading* reading = nullptr);

// True when the frame in `block` (a block inside its area) was released: its header carries the
// release's line, or its trailer, where the frame's size puts it inside the block, holds what a
// release leaves there (the magic and the complement of the block's check value in use).
bool frame_released(uint32_t block);

// A block in use of the general heap in `entry` whose frame, at `buffer`, was released: its
// in-use flag was written back since. Only a block of the chain that the block heap would follow
// counts, so that giving it back changes nothing but its flag, and only while the blocks in use
// hold at least its request more than the heap's used_bytes (its release was counted). 0 for
// anything else. Walks the chain: for the rare refused release only.
uint32_t rearmed_block(const heap_entry* entry, uint32_t buffer);

// Leaves the frame of `buffer`, whose block was just given back, so that it never passes as live
// again without a new check value, even once its in-use flag and marker are written back: the
// marker cleared, and the trailer holding the magic and the complement of `armed_check`. The
// trailer is written only where the frame's size puts it inside the block. The header's line,
// which the release leaves there, is what proves it released once the client wrote over these.
inline void disarm_frame(uint32_t buffer, uint32_t armed_check) {
    const uint32_t block = buffer - buffer_offset;
    auto* header = addr_ptr<alloc_header>(block + block_header_bytes);
    header->marker = 0;
    const uint64_t trailer = (uint64_t{buffer} + header->size + 3) & ~uint64_t{3};
    if (trailer + sizeof(alloc_trailer) > uint64_t{block} + block_at(block)->size) return;
    *addr_ptr<alloc_trailer>(static_cast<uint32_t>(trailer)) = alloc_trailer{alloc_magic, ~armed_check};
}
