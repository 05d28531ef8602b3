// The memory formats of the block heap: the header in front of every block and the control
// record of a heap, with the walks along the chain that the scan and its index share.
#pragma once

#include <cstddef>
#include <cstdint>

// The header in front of every block. A memory format: the heap manager's check value covers
// its first 76 bits, and heap resizing walks and writes headers itself. Little-endian.
struct block_header {
    uint32_t size;       // bytes of the whole block, header included; multiple of 16, >= 16
    uint8_t free_flag;   // 0xFF free, 0x00 in use (any nonzero value counts as set)
    uint8_t last_flag;   // 0xFF on the last block of the area, 0x00 elsewhere
    uint8_t pad;         // in use: bytes at the block's end the request did not ask for (0-15)
    uint8_t guard;       // always 0xAA; nothing reads it
    uint16_t file_tag;   // crc16_bits of the source file name of the last malloc/free of the block
    uint16_t line;       // that call's source line (low 16 bits)
};
static_assert(sizeof(block_header) == 12);
static_assert(offsetof(block_header, free_flag) == 4);
static_assert(offsetof(block_header, last_flag) == 5);
static_assert(offsetof(block_header, pad) == 6);
static_assert(offsetof(block_header, guard) == 7);
static_assert(offsetof(block_header, file_tag) == 8);
static_assert(offsetof(block_header, line) == 10);

inline constexpr uint32_t block_header_bytes = sizeof(block_header);
inline constexpr uint32_t block_granularity = 16;
inline constexpr uint8_t flag_set = 0xFF;
inline constexpr uint8_t flag_clear = 0x00;
inline constexpr uint8_t block_guard = 0xAA;

// Lock operations of a heap, kept as numbers because the record lives in memory shared by
// processes that each have the code at another address (see lock_operation()).
enum mem_lock_op : uint32_t {
    mem_lock_none = 0,
    mem_lock_task_lock = 1,  // zik_task_lock
    mem_lock_task_free = 2,  // zik_task_free
};

// The control record of one block heap; it lives in its registry entry, in shared memory.
// A record that was never initialised is all zero (total_bytes 0 tells exclusive heaps apart).
struct mem_heap {
    uint32_t start_block;  // first block: the area start rounded up to 16
    uint32_t rover;        // block where the next allocation scan begins; always in the chain
    uint32_t block_count;  // blocks in the chain; 1 after initialisation
    uint32_t total_bytes;  // bytes of the block area = sum of all block sizes, multiple of 16
    uint32_t used_bytes;   // sum of the requested sizes of the blocks in use
    uint32_t max_used;     // high-water mark of used_bytes since initialisation
    uint32_t max_request;  // largest single request since initialisation
    uint32_t lock_fn;      // mem_lock_op that takes the heap's lock
    uint32_t unlock_fn;    // mem_lock_op that releases it
};
static_assert(sizeof(mem_heap) == 36);
static_assert(offsetof(mem_heap, rover) == 4);
static_assert(offsetof(mem_heap, total_bytes) == 12);
static_assert(offsetof(mem_heap, max_request) == 24);
static_assert(offsetof(mem_heap, unlock_fn) == 32);

inline block_header* block_at(uint32_t address) {
    return reinterpret_cast<block_header*>(static_cast<uintptr_t>(address));
}

// The block that follows `block` in the chain, wrapping from the last block to start_block.
inline uint32_t next_block(const mem_heap* heap, uint32_t block) {
    const block_header* header = block_at(block);
    return header->last_flag != 0 ? heap->start_block : block + header->size;
}

// A header the scan may follow and take: a block of the area, at a 16-byte step from its start,
// whose size keeps it inside the area, that carries last_flag exactly when it ends the area, with
// its guard. The header of a buffer lies right in front of the client's bytes, so a client that
// writes before them can leave any value there; the scan must not follow such a size out of the
// area, nor take bytes a size points into for a block.
[[gnu::always_inline]] inline bool sound_block(const mem_heap* heap, uint32_t block) {
    // Unsigned offsets fold the range tests: a block below start_block wraps to a large offset,
    // and with offsets and room multiples of 16, size - 16 < room means 16 <= size <= room.
    const uint32_t offset = block - heap->start_block;
    if (offset >= heap->total_bytes || offset % block_granularity != 0) return false;
    const uint32_t room = heap->total_bytes - offset;
    const block_header* header = block_at(block);
    const uint32_t size = header->size;
    return size % block_granularity == 0 && size - block_granularity < room &&
           (header->last_flag != 0) == (size == room) && header->guard == block_guard;
}

// One step of the scan's lazy merge: the free block `block` absorbs the free block `next` that
// follows it.
inline void absorb_next(mem_heap* heap, block_header* block, const block_header* next) {
    block->size += next->size;
    block->last_flag = next->last_flag;
    heap->block_count -= 1;
}
