// Heap manager: the registry of at most eight heaps, allocation and release by client id, the
// per-client totals and the failure record.
//
// A heap whose start and attribute select an operation set is exclusive and answers through
// that set; every other heap is general and is run by the block heap engine, with each buffer
// framed by an alloc_header and an alloc_trailer and starting on a 1 KB boundary.
#pragma once

#include <cstdint>

#include "heap_manager/heap_frame.h"
#include "heap_manager/operation_sets.h"
#include "heap_manager/shared_state.h"

// --- Registry -------------------------------------------------------------------------------

// Zeroes the registry, failure record, switches, totals, snapshot area, memory plan, switch
// state and the records of the operation and the reshaping in flight; leaves the client id table, the initialised
// flag, the HEAP words and the region table.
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
