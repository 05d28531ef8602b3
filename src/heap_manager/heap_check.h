// Heap checker: read-only walks that verify every invariant the block heap and the heap manager
// keep, and report the first violation in words (which heap, which block, what is wrong).
//
// Meant for tests, tools and post-mortems (a task-lock holder that died half-way), not for the
// allocation path: each check walks every block it covers. The checks take the task lock (it
// nests) for their whole walk, write nothing but their result, and allocate nothing.
#pragma once

#include <cstdint>

#include "heap_engine/block_heap.h"

inline constexpr uint32_t heap_check_message_bytes = 256;

struct heap_check_result {
    bool sound;
    // The first violation found; a short summary when sound. Always NUL-terminated.
    char message[heap_check_message_bytes];
};

// One block heap on its own (no registry framing): the chain covers start_block to start_block
// + total_bytes without gaps, sizes are multiples of 16 and at least 16, exactly the last block
// carries last_flag, guards are 0xAA, block_count and used_bytes match the blocks, rover is a
// block of the chain, the high-water marks cover what is in use, and a heap with no block in use
// is one free block.
heap_check_result heap_check_block_heap(const mem_heap* heap);

// One registry slot. A free slot must be all zero. A general heap must agree with its slot, pass
// the block heap check, start with its spacer block and frame every other block in use as a live
// buffer. An exclusive heap must carry the operation set its start and attribute select, an
// all-zero block heap record, and agree with its memory-plan record.
heap_check_result heap_check_slot(uint32_t slot);

// The whole device: the slots in use form an unbroken run from slot 0, every slot passes
// heap_check_slot, no two heaps overlap, and each client's id_total equals what its live buffers
// hold (framed general-heap buffers plus lent exclusive regions), with id_max at or above it,
// and no operation or reshaping is left in flight (which only a holder that died in it leaves).
heap_check_result heap_check_device();
