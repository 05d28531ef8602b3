#include "heap_manager/heap_repair.h"

#include "heap_engine/chain_walk.h"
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
struct sizes_walk {
    bool whole;          // the sizes tile [start_block, start_block + total_bytes) exactly
    uint32_t broken_at;  // first block whose size does not fit, when not whole
    uint32_t blocks;
    uint32_t requested;  // requests of the blocks in use
    uint32_t largest_request;
    bool rover_seen;
};

sizes_walk walk_sizes(const mem_heap& heap) {
    sizes_walk found{true, 0, 0, 0, 0, false};
    chain_walk walk = chain_walk_begin(heap);
    for (; chain_walk_on(walk); chain_walk_step(walk)) {
        const block_header* header = block_at(walk.block);
        if (header->free_flag == 0 && header->pad >= header->size - block_header_bytes) break;
        found.blocks += 1;
        if (walk.block == heap.rover) found.rover_seen = true;
        if (header->free_flag != 0) continue;
        const uint32_t request = header->size - block_header_bytes - header->pad;
        found.requested += request;
        if (request > found.largest_request) found.largest_request = request;
    }
    if (!chain_walk_through(walk)) {
        found.whole = false;
        found.broken_at = walk.block;
    }
    return found;
}

// Puts the flags and counters of a whole chain right. False when the chain is not whole.
bool repair_chain(heap_entry& entry, uint32_t index) {
    mem_heap& heap = entry.heap;
    const sizes_walk walk = walk_sizes(heap);
    if (!walk.whole) {
        decide(decision_repair_chain_broken, {.slot = index, .address = walk.broken_at});
        return false;
    }
    uint32_t flags_set_right = 0;
    for (chain_walk along = chain_walk_begin(heap); chain_walk_on(along); chain_walk_step(along)) {
        const uint32_t block = along.block;
        block_header* header = block_at(block);
        const uint8_t last = block + header->size == along.end ? flag_set : flag_clear;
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
            const region_rec* record = plan_record_of(s, entry.func);
            if (record != nullptr && record->used_bytes != 0 && record->owner_id < client_ids) {
                held[record->owner_id] += record->used_bytes;
            }
            continue;
        }
        chain_walk walk = chain_walk_begin(entry.heap);
        for (; chain_walk_on(walk); chain_walk_step(walk)) {
            if (block_at(walk.block)->free_flag != 0) continue;
            const alloc_header* header = live_buffer(&entry, walk.block + buffer_offset);
            if (header != nullptr) held[header->id] += header->size;
        }
        if (!chain_walk_through(walk)) whole = false;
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
