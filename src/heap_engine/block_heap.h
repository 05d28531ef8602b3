// Block heap engine: one contiguous area run as a chain of blocks with 16-byte granularity,
// next fit from a roving start point, free neighbours merged lazily (only by a scan that needs
// the room). A 12-byte header in front of every block records its size, its state and the
// source position of the last call that allocated or released it.
//
// The engine knows nothing of client ids or alignment; the heap manager gets its 1 KB-aligned
// buffers through its choice of request sizes. It allocates no memory of its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "heap_engine/checksum.h"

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

// Block size a request of `size` bytes needs: size + 12 rounded up to 16. 0 when that does not
// fit in 32 bits (no area can hold it).
inline uint32_t needed_block_size(uint32_t size) {
    if (size > UINT32_MAX - 27) return 0;
    return (size + 27) & ~uint32_t{15};
}

void mem_lock(const mem_heap* heap);
void mem_unlock(const mem_heap* heap);

// Turns the area [start, start + size) into one free block. The area must hold one 16-byte block
// once its start is aligned to 16; the record needs no clearing first.
void mem_heap_init(mem_heap* heap, uint32_t start, uint32_t size);

// Takes a block for `size` bytes; returns its data address (block + 12) or 0. The tag of the
// caller's source file (source_file_tag) and `line` are recorded in the block's header. When
// `taking` is given, the block's address is stored there before the block is split or marked in
// use, so that whoever finds the call half done (its caller having died) knows which block it was.
uint32_t mem_malloc_noted(mem_heap* heap, uint32_t size, uint16_t file_tag, uint32_t line,
                          uint32_t* taking);

inline uint32_t mem_malloc_tagged(mem_heap* heap, uint32_t size, uint16_t file_tag,
                                  uint32_t line) {
    return mem_malloc_noted(heap, size, file_tag, line, nullptr);
}

// Gives back the block whose data address is `address`. Null and addresses outside the area are
// ignored; a block already free only gets its tag rewritten.
void mem_free_tagged(mem_heap* heap, uint32_t address, uint16_t file_tag, uint32_t line);

// The same with the caller's source file name; callers on a hot path pass the tag worked out
// at compile time instead.
inline uint32_t mem_malloc(mem_heap* heap, uint32_t size, const char* file, uint32_t line) {
    return mem_malloc_tagged(heap, size, source_file_tag(file), line);
}
inline void mem_free(mem_heap* heap, uint32_t address, const char* file, uint32_t line) {
    mem_free_tagged(heap, address, source_file_tag(file), line);
}
