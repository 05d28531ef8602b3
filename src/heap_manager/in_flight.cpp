#include "heap_manager/in_flight.h"

#include "address.h"
#include "debug_line.h"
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
        debug_line(
            u"[ORVI_DEBUG] HEAP repair operation in flight kind=%d, heap_index=%d is no change "
            u"of a general heap, left as it is\r\n",
            record.kind, record.slot);
    } else if (allocation && record.block == 0) {
        debug_line(
            u"[ORVI_DEBUG] HEAP repair heap_index=%d, allocation for id=%d undone, no block "
            u"taken\r\n",
            record.slot, record.id);
    } else if (!block_of_chain(entry->heap, record.block)) {
        debug_line(
            u"[ORVI_DEBUG] HEAP repair heap_index=%d, block 0x%x of the operation in flight is "
            u"no block of the chain, left as it is\r\n",
            record.slot, record.block);
    } else if (allocation) {
        give_back(record.block);
        debug_line(
            u"[ORVI_DEBUG] HEAP repair heap_index=%d, allocation for id=%d undone, block 0x%x "
            u"free\r\n",
            record.slot, record.id, record.block);
    } else {
        give_back(record.block);
        debug_line(
            u"[ORVI_DEBUG] HEAP repair heap_index=%d, release for id=%d finished, block 0x%x "
            u"free\r\n",
            record.slot, record.id, record.block);
    }
    record = in_flight_operation{};
}
