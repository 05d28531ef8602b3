// The operation sets through which exclusive heaps answer the registry, and the test that tells
// a general heap from an exclusive one.
#pragma once

#include <cstdint>

#include "heap_manager/shared_state.h"

struct id_size_pair {
    uint32_t id;
    uint32_t size;
};

// An empty (null) operation means the set has no such operation.
//
// A malloc or free that has to call out of the library (the internal memory's remote switch)
// must not do it under the task lock. It claims its region under the lock and answers
// heap_malloc_claimed or heap_free_claimed; free has filled its pair by then. The registry gives
// the lock up, runs `claimed_step` without it, takes the lock again and hands the step's outcome
// to `publish_claimed`, which ends the operation and answers as malloc would (0 for a free).
struct heap_func {
    uint32_t (*malloc)(uint32_t size, uint32_t id, uint32_t attr);
    int32_t (*free)(uint32_t address, id_size_pair* pair, uint32_t heap_index);
    int32_t (*init)(uint32_t start, uint32_t size, uint32_t attr);
    int32_t (*stats)(heap_stats* stats);
    int32_t (*resize)(uint32_t address, uint32_t new_size);
    int32_t (*can_remove)(uint32_t start);
    uint32_t (*claimed_step)();
    uint32_t (*publish_claimed)(uint32_t outcome, uint32_t size);
};

// Never an address: exclusive regions lend from 1 KB boundaries.
inline constexpr uint32_t heap_malloc_claimed = 1;
inline constexpr int32_t heap_free_claimed = 1;

inline constexpr uint32_t heap_func_sets = 4;

// The code of the exclusive heaps, as this process reaches it: the regions implement it, and
// start-up assembles it (boundary/exclusive_heaps.cpp), so that the heap manager names no region.
// The registry keeps only a set's number (heap_func_set), which every process turns into its own
// code through this table.
struct exclusive_heap_code {
    heap_func sets[heap_func_sets];  // by heap_func_set; all empty for heap_func_none
    // Registers the carve-out region unless it is registered already, before the registry is
    // walked for a request of attribute 2: 0, or -1 when it cannot be.
    int32_t (*carve_prepare)();
    // The regions' part of the repair after a dead task lock holder, given the reshaping that
    // the heap manager put back as it was before (reshape_kind, reshape_none when none): a
    // release among them is finished, and a region whose records disagree with the registry is
    // completed or rolled back.
    void (*repair_after_dead_holder)(uint32_t reshaping_undone);
};
extern const exclusive_heap_code exclusive_heaps;

// This process's code for operation set `set` (heap_func_set); all empty for heap_func_none.
inline const heap_func& heap_func_for(uint32_t set) {
    return exclusive_heaps.sets[set < heap_func_sets ? set : heap_func_none];
}

inline bool is_general(const heap_entry& entry) { return entry.heap.total_bytes != 0; }
