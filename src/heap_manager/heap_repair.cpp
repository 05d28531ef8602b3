#include "heap_manager/heap_repair.h"

#include "heap_manager/decision_record.h"
#include "heap_manager/heap_frame.h"
#include "heap_manager/heap_indexes.h"
#include "heap_manager/in_flight.h"
#include "heap_manager/operation_sets.h"
#include "platform/platform.h"

namespace {

// What a walk by block sizes alone finds. Every step of the block heap and of resizing writes a
// block's size in one store, and a split writes the new block before the size that reveals it,
// so a holder that died anywhere leaves sizes that tile the area; flags and counters may lag.
struct chain_walk {
    bool whole;          // the sizes tile [start_block, start_block + total_bytes) exactly
    uint32_t broken_at;  // first block whose size does not fit, when not whole
    uint32_t blocks;
    uint32_t requested;  // requests of the blocks in use
    uint32_t largest_request;
    bool rover_seen;
};

chain_walk walk_chain(const mem_heap& heap) {
    const uint32_t end = heap.start_block + heap.total_bytes;
    chain_walk walk{true, 0, 0, 0, 0, false};
    for (uint32_t block = heap.start_block; block != end; block += block_at(block)->size) {
        const block_header* header = block_at(block);
        if (header->size < block_granularity || header->size % block_granularity != 0 ||
            header->size > end - block ||
            (header->free_flag == 0 && header->pad >= header->size - block_header_bytes)) {
            walk.whole = false;
            walk.broken_at = block;
            return walk;
        }
        walk.blocks += 1;
        if (block == heap.rover) walk.rover_seen = true;
        if (header->free_flag != 0) continue;
        const uint32_t request = header->size - block_header_bytes - header->pad;
        walk.requested += request;
        if (request > walk.largest_request) walk.largest_request = request;
    }
    return walk;
}

// Puts the flags and counters of a whole chain right. False when the chain is not whole.
bool repair_chain(heap_entry& entry, uint32_t index) {
    mem_heap& heap = entry.heap;
    const chain_walk walk = walk_chain(heap);
    if (!walk.whole) {
        decide(decision_repair_chain_broken, {.slot = index, .address = walk.broken_at});
        return false;
    }
    const uint32_t end = heap.start_block + heap.total_bytes;
    uint32_t flags_set_right = 0;
    for (uint32_t block = heap.start_block; block != end; block += block_at(block)->size) {
        block_header* header = block_at(block);
        const uint8_t last = block + header->size == end ? flag_set : flag_clear;
        if ((header->last_flag != 0) != (last != 0)) {
            header->last_flag = last;
            flags_set_right += 1;
        }
        if (block != heap.start_block && header->free_flag == 0 &&
            live_buffer(&entry, block + buffer_offset) == nullptr) {
            decide(decision_repair_block_without_frame, {.slot = index, .address = block});
        }
    }
    if (flags_set_right != 0) {
        decide(decision_repair_last_flags, {.slot = index, .size = flags_set_right});
    }
    if (heap.block_count != walk.blocks) {
        decide(decision_repair_block_count,
               {.slot = index, .size = walk.blocks, .result = heap.block_count});
        heap.block_count = walk.blocks;
    }
    if (heap.used_bytes != walk.requested) {
        decide(decision_repair_used_bytes,
               {.slot = index, .size = walk.requested, .result = heap.used_bytes});
        heap.used_bytes = walk.requested;
    }
    if (!walk.rover_seen) {
        decide(decision_repair_rover,
               {.slot = index, .address = heap.start_block, .result = heap.rover});
        heap.rover = heap.start_block;
    }
    if (heap.max_used < heap.used_bytes) heap.max_used = heap.used_bytes;
    if (heap.max_request < walk.largest_request) heap.max_request = walk.largest_request;
    return true;
}

// A holder that died between a change of the buffers and of the totals (or in a region's
// release, before release_ptr lowered the total) leaves totals that no buffer backs.
void recount_totals() {
    shared_state& s = state();
    uint32_t held[client_ids] = {};
    count_client_holdings(held);  // every chain is whole here
    for (uint32_t id = 0; id < client_ids; ++id) {
        // A holder that died between raising a total and its high-water mark leaves the mark low.
        if (s.id_max[id] < s.id_total[id]) s.id_max[id] = s.id_total[id];
        if (s.id_total[id] == held[id]) continue;
        decide(decision_repair_total, {.id = id, .size = held[id], .result = s.id_total[id]});
        s.id_total[id] = held[id];
        if (s.id_max[id] < held[id]) s.id_max[id] = held[id];
    }
}

}  // namespace

bool count_client_holdings(uint32_t* held) {
    const shared_state& s = state();
    bool whole = true;
    for (const heap_entry& entry : s.registry) {
        if (entry.size == 0) continue;
        if (!is_general(entry)) {
            const region_rec* record = entry.func == heap_func_graphics ? &s.plan[plan_graphics]
                                       : entry.func == heap_func_carve  ? &s.plan[plan_carve]
                                       : entry.func == heap_func_imem   ? &s.plan[plan_imem]
                                                                        : nullptr;
            if (record != nullptr && record->used_bytes != 0 && record->owner_id < client_ids) {
                held[record->owner_id] += record->used_bytes;
            }
            continue;
        }
        const uint32_t end = entry.heap.start_block + entry.heap.total_bytes;
        for (uint32_t block = entry.heap.start_block; block != end;
             block += block_at(block)->size) {
            const uint32_t size = block_at(block)->size;
            if (size < block_granularity || size % block_granularity != 0 || size > end - block) {
                whole = false;
                break;
            }
            if (block_at(block)->free_flag != 0) continue;
            const alloc_header* header = live_buffer(&entry, block + buffer_offset);
            if (header != nullptr) held[header->id] += header->size;
        }
    }
    return whole;
}

void heap_manager_lock() {
    zik_task_lock();
    decision_call_begins();
    if (zik_task_lock_recovered() != 0) {
        // The platform said so in its own debug line when it took the lock over.
        decide(decision_lock_recovered, {});
        repair_after_dead_holder();
    }
}

// Rare: kept out of line, so that taking the lock stays a few instructions.
[[gnu::cold, gnu::noinline]] void repair_after_dead_holder() {
    shared_state& s = state();
    if (s.initialised == 0) return;
    decide(decision_repair_begin, {});
    // First what the holder was doing, so that the chains are recounted with its block settled:
    // a reshaping goes back to where it began (the regions finish a release from there), an
    // operation on a general heap is undone or finished.
    const reshape_kind reshaping = undo_reshape();
    resolve_in_flight();
    bool chains_whole = true;
    for (uint32_t index = 0; index < heap_slots; ++index) {
        heap_entry& entry = s.registry[index];
        if (entry.size != 0 && is_general(entry) && !repair_chain(entry, index)) {
            chains_whole = false;
        }
    }
    // The regions reshape general heaps, which needs their chains whole.
    if (chains_whole) exclusive_heaps.repair_after_dead_holder(reshaping);
    // Totals are counted over every chain; one that cannot be walked leaves them as they are.
    if (chains_whole) recount_totals();
    rebuild_heap_indexes();
    decide(decision_repair_done, {});
}
