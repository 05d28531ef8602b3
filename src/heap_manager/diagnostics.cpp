/*
 * Refreshes the per-slot statistics in the shared state block, reading a general heap through
 * mem_heap_stats() and another heap through the stats function of its operation set.
 */
#include "heap_manager/diagnostics.h"

#include <cstring>

#include "heap_manager/operation_sets.h"

void snapshot_heaps() {
    shared_state& s = state();
    for (uint32_t index = 0; index < heap_slots; ++index) {
        const heap_entry& entry = s.registry[index];
        if (entry.size == 0) continue;  // a free slot keeps its last snapshot
        heap_stats stats{};
        if (is_general(entry)) {
            mem_heap_stats(&entry.heap, &stats);
            s.snapshot.counters[index] = stats.counters;
            mem_heap_largest_free(&entry.heap, largest_free_entries, s.snapshot.largest[index]);
            continue;
        }
        const heap_func& func = heap_func_for(entry.func);
        // A set without a stats function leaves the slot's earlier snapshot in place, as a free
        // slot does.
        if (func.stats == nullptr) continue;
        func.stats(&stats);
        s.snapshot.counters[index] = stats.counters;
        std::memcpy(s.snapshot.largest[index], stats.largest_free_list, sizeof stats.largest_free_list);
    }
}
