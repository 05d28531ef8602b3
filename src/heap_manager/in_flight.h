// The records of a change in flight in the shared state block: the change of a general heap
// (in_flight_operation) and the reshaping of the memory plan (reshape_record). Allocation and release write it before they change anything and clear it when they
// are done, all under the task lock, so that a record found set by the next holder of the lock
// was left by a holder that died half-way. The repair after a dead holder then undoes that
// allocation (its address was never returned) or finishes that release, and the heap check
// names a record left set until it does.
#pragma once

#include <atomic>
#include <cstdint>

#include "heap_manager/shared_state.h"

// Begins an operation on the general heap in registry slot `slot`. For an allocation, `block` is
// 0 and the block heap notes the block it takes through in_flight_block_note().
inline void in_flight_begin(in_flight_kind kind, uint32_t slot, uint32_t block, uint32_t size,
                            uint32_t id) {
    in_flight_operation& record = state().in_flight;
    record.slot = slot;
    record.block = block;
    record.size = size;
    record.id = id;
    record.rover = state().registry[slot].heap.rover;
    std::atomic_signal_fence(std::memory_order_seq_cst);  // the words before the kind
    record.kind = kind;
    std::atomic_signal_fence(std::memory_order_seq_cst);  // the kind before the change
}

inline uint32_t* in_flight_block_note() { return &state().in_flight.block; }

inline void in_flight_end() {
    std::atomic_signal_fence(std::memory_order_seq_cst);  // the change before the clearing
    state().in_flight.kind = in_flight_none;
}

// Part of the repair after a dead holder, before the chains are recounted: undoes or finishes
// the operation left in flight, prints one line about it, and clears the record. The block is
// touched only when it is a block of its heap's chain; the counters and totals it leaves behind
// are for the chain repair and the recount of totals to put right.
void resolve_in_flight();

// Begins a reshaping of the memory plan, under the task lock: the registry and the memory plan
// as they are now, then the kind. The holder calls it before the reshaping's first write and
// reshape_end() after its last; the registry calls it makes in between nest.
void reshape_begin(reshape_kind kind);

// Notes the block header that resizing a general heap is about to rewrite. Only the first note of
// a reshaping counts: a reshaping resizes at most one general heap, and rewrites one header of
// its old area. Does nothing outside a reshaping.
void reshape_note_block(uint32_t block);

inline void reshape_end() {
    std::atomic_signal_fence(std::memory_order_seq_cst);  // the change before the clearing
    state().reshape.kind = reshape_none;
}

// Part of the repair after a dead holder, first of all: puts a reshaping left in progress back
// as it was before (the noted block header, the registry and the memory plan) and clears its
// record. Returns the kind undone, reshape_none when there was none; the regions' repair prints
// the line about it and finishes a release. Running it again after a repairer that died in it
// puts the same words back.
reshape_kind undo_reshape();
