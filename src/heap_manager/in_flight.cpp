#include "heap_manager/in_flight.h"

#include <cstring>

#include "address.h"
#include "heap_manager/decision_record.h"
#include "heap_manager/heap_frame.h"
#include "heap_manager/operation_sets.h"

namespace {

// The block is nobody's: free, and its frame, if any, never to read as live again: with the
// header a release leaves.
void give_back(uint32_t block) {
    block_header* header = block_at(block);
    header->free_flag = flag_set;
    disarm_frame(block + buffer_offset, armed_check_value(header));
    header->file_tag = frame_source_tag;
    header->line = frame_release_line;
}

}  // namespace

void resolve_in_flight() {
    shared_state& s = state();
    in_flight_operation& record = s.in_flight;
    if (record.kind == in_flight_none) return;
    const bool allocation = record.kind == in_flight_allocation;
    const heap_entry* entry = record.slot < heap_slots ? &s.registry[record.slot] : nullptr;
    if ((!allocation && record.kind != in_flight_release) || entry == nullptr ||
        entry->size == 0 || !is_general(*entry)) {
        decide(decision_in_flight_unknown, {.slot = record.slot, .result = record.kind});
    } else if (allocation && record.block == 0) {
        decide(decision_in_flight_nothing_taken, {.id = record.id, .slot = record.slot});
    } else if (!block_of_chain(entry->heap, record.block)) {
        decide(decision_in_flight_not_in_chain, {.slot = record.slot, .address = record.block});
    } else if (allocation) {
        give_back(record.block);
        decide(decision_in_flight_alloc_undone,
               {.id = record.id, .slot = record.slot, .address = record.block, .size = record.size});
    } else {
        give_back(record.block);
        decide(decision_in_flight_release_finished,
               {.id = record.id, .slot = record.slot, .address = record.block, .size = record.size});
    }
    // An allocation undone leaves the rover where it began, as if never asked for, unless what
    // the dead scan merged took that block in.
    if (allocation && entry != nullptr && entry->size != 0 && is_general(*entry) &&
        block_of_chain(entry->heap, record.rover)) {
        s.registry[record.slot].heap.rover = record.rover;
    }
    record = in_flight_operation{};
}

void reshape_begin(reshape_kind kind) {
    shared_state& s = state();
    reshape_record& record = s.reshape;
    // A record still set belongs to a reshaping that the repair is finishing: cleared first, so
    // that the images are never half old and half new while it is set.
    record.kind = reshape_none;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    record.block = 0;
    std::memcpy(record.registry_before, s.registry, sizeof s.registry);
    std::memcpy(record.plan_before, s.plan, sizeof s.plan);
    std::atomic_signal_fence(std::memory_order_seq_cst);  // the images before the kind
    record.kind = kind;
    std::atomic_signal_fence(std::memory_order_seq_cst);  // the kind before the change
}

void reshape_note_block(uint32_t block) {
    reshape_record& record = state().reshape;
    if (record.kind == reshape_none || record.block != 0) return;
    record.block_before = *block_at(block);
    std::atomic_signal_fence(std::memory_order_seq_cst);  // the header before the address
    record.block = block;
    std::atomic_signal_fence(std::memory_order_seq_cst);  // the note before the change
}

reshape_kind undo_reshape() {
    shared_state& s = state();
    reshape_record& record = s.reshape;
    const auto kind = static_cast<reshape_kind>(record.kind);
    if (kind == reshape_none) return reshape_none;
    if (record.block != 0) *block_at(record.block) = record.block_before;
    std::memcpy(s.registry, record.registry_before, sizeof s.registry);
    std::memcpy(s.plan, record.plan_before, sizeof s.plan);
    std::atomic_signal_fence(std::memory_order_seq_cst);  // everything back before the clearing
    record.kind = reshape_none;
    return kind;
}
