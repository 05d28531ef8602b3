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

#include "heap_engine/block_format.h"
#include "heap_engine/checksum.h"

// Block size a request of `size` bytes needs: size + 12 rounded up to 16. 0 when that does not
// fit in 32 bits (no area can hold it).
constexpr uint32_t needed_block_size(uint32_t size) {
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

// mem_malloc_noted and mem_free_tagged for a caller that already holds the heap's lock (the heap
// manager, which takes the task lock around each call): the same, without taking it again.
uint32_t mem_malloc_under_lock(mem_heap* heap, uint32_t size, uint16_t file_tag, uint32_t line,
                               uint32_t* taking);
void mem_free_under_lock(mem_heap* heap, uint32_t address, uint16_t file_tag, uint32_t line);

// Marks the block in use at `block` free again without counting a release: for a block whose
// release was counted already and whose in-use flag was written back since. The caller holds
// the heap's lock; the flag is the only word of the block that changes.
void mem_free_again_under_lock(mem_heap* heap, uint32_t block);

// The same with the caller's source file name; callers on a hot path pass the tag worked out
// at compile time instead.
inline uint32_t mem_malloc(mem_heap* heap, uint32_t size, const char* file, uint32_t line) {
    return mem_malloc_tagged(heap, size, source_file_tag(file), line);
}
inline void mem_free(mem_heap* heap, uint32_t address, const char* file, uint32_t line) {
    mem_free_tagged(heap, address, source_file_tag(file), line);
}
