// The three exclusive regions. Each lends one buffer at a time, always at its own base, and
// keeps the state of that buffer in its memory-plan record:
// - the graphics heap at the start of HEAP2 (attribute 64), which grows from 9 MB to 13 MB over
//   the 4 MB heap behind it when a request needs it;
// - the carve-out region, the last 2 MB of HEAP1 (attribute 2), registered on first demand by
//   shrinking HEAP1's general heap;
// - the internal memory at 0x80000000 (attribute 512), switched on and off through the remote
//   client library.
//
// Every operation is reached through allocation, release, registration or reshaping, which all
// hold the task lock: each test-and-take of a region is therefore one indivisible step. The
// internal memory's remote switch alone runs without the lock, under the region's claim.
#pragma once

#include <cstdint>

#include "heap_manager/heap_registry.h"
#include "platform/memory_map.h"

inline constexpr uint32_t graphics_base_size = 0x900000;
inline constexpr uint32_t graphics_max_size = 0xD00000;
inline constexpr uint32_t heap_4mb_size = 0x400000;
inline constexpr uint32_t carve_size = 0x200000;
inline constexpr uint32_t imem_client_id = 16;
inline constexpr uint32_t imem_no_holder = 26;
inline constexpr uint32_t region_owner_released = 0xFFFFFFFF;

uint32_t graphics_malloc(uint32_t size, uint32_t id, uint32_t attr);
int32_t graphics_free(uint32_t address, id_size_pair* pair, uint32_t heap_index);
int32_t graphics_init(uint32_t start, uint32_t size, uint32_t attr);
int32_t graphics_stats(heap_stats* stats);
int32_t graphics_resize(uint32_t address, uint32_t new_size);
// Shrinks the grown graphics heap back to its base size, the 4 MB heap registered behind it
// again, as one reshaping (reshape_graphics_shrink): 0, or -1 when it cannot be.
int32_t graphics_shrink_back();

uint32_t carve_malloc(uint32_t size, uint32_t id, uint32_t attr);
int32_t carve_free(uint32_t address, id_size_pair* pair, uint32_t heap_index);
int32_t carve_init(uint32_t start, uint32_t size, uint32_t attr);
int32_t carve_stats(heap_stats* stats);
int32_t carve_can_remove(uint32_t start);
// Takes the lent carve-out out of the registry and gives HEAP1's heap its tail back, as one
// reshaping (reshape_carve_give_back), in which the region's owner becomes
// region_owner_released once both are done. False when either could not be done.
bool carve_give_back();

// Registers the carve-out region unless it is registered already: 0, or -1 when it cannot be.
int32_t carve_prepare();

// malloc and free claim the region under the task lock for the remote switch, which
// imem_switch_claimed makes without the lock (with the fatal report of a failed switch-off);
// imem_publish_claimed ends the operation under the lock again (heap_func).
uint32_t imem_malloc(uint32_t size, uint32_t id, uint32_t attr);
int32_t imem_free(uint32_t address, id_size_pair* pair, uint32_t heap_index);
uint32_t imem_switch_claimed();
uint32_t imem_publish_claimed(uint32_t switched, uint32_t size);
int32_t imem_init(uint32_t start, uint32_t size, uint32_t attr);
int32_t imem_stats(heap_stats* stats);
// Forgets this process's remote entry points; start-up calls it after the reset that clears the
// switch state, so that the next switch-on loads and resolves afresh.
void imem_forget_remote();

// The memory plan's part of the repair after a dead task lock holder (heap_manager/heap_repair.h):
// says what became of the reshaping the heap manager put back (reshape_kind; a release is
// finished), brings the graphics heap and the carve-out region back into agreement with the
// registry, and undoes an internal memory loan left half published or half taken back.
void regions_repair_after_dead_holder(uint32_t reshaping_undone);

// Marks the region's buffer as lent to `id`, raising max_used.
void lend_region(region_rec& record, uint32_t size, uint32_t id);

// Statistics of a region that lends one buffer from its record: one block while lent, one free
// run of the whole region otherwise.
void single_buffer_stats(const region_rec& record, heap_stats* stats);
