/*
 * Gathers the registry's general heaps and hands them to the block index together.
 */
#include "heap_manager/heap_indexes.h"

#include "heap_manager/operation_sets.h"

void rebuild_heap_indexes() {
    const mem_heap* heaps[heap_slots];
    uint32_t count = 0;
    for (const heap_entry& entry : state().registry) {
        // Size 0 marks a free slot.
        if (entry.size != 0 && is_general(entry)) heaps[count++] = &entry.heap;
    }
    block_index_rebuild(heaps, count);
}
