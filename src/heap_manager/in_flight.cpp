#include "heap_manager/in_flight.h"

#include "address.h"
#include "heap_manager/decision_record.h"
#include "heap_manager/heap_frame.h"
#include "heap_manager/operation_sets.h"

namespace {

// The block is nobody's: free, and its frame, if any, never to read as live again.
void give_back(uint32_t block) {
    block_at(block)->free_flag = flag_set;
    disarm_frame(block + buffer_offset, armed_check_value(block_at(block)));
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
    record = in_flight_operation{};
}
