#include "heap_manager/heap_reshape.h"

#include <cstring>

#include "heap_engine/chain_walk.h"
#include "heap_manager/heap_indexes.h"
#include "heap_manager/heap_registry.h"
#include "heap_manager/heap_repair.h"
#include "heap_manager/in_flight.h"
#include "platform/platform.h"

namespace {

// A general heap may leave the registry when everything behind its spacer block is free: the
// chain holds block_count blocks, and the last carries last_flag.
bool holds_only_spacer(const mem_heap& heap) {
    uint32_t visited = 0;
    bool last_flagged = false;
    chain_walk walk = chain_walk_begin(heap);
    for (; chain_walk_on(walk); chain_walk_step(walk)) {
        const block_header* header = block_at(walk.block);
        if (visited != 0 && header->free_flag == 0) return false;
        last_flagged = header->last_flag != 0;
        visited += 1;
    }
    return chain_walk_through(walk) && visited == heap.block_count && last_flagged;
}

void close_gap(uint32_t removed) {
    heap_entry* registry = state().registry;
    uint32_t index = removed;
    while (index + 1 < heap_slots && registry[index + 1].size != 0) {
        registry[index] = registry[index + 1];
        ++index;
    }
    std::memset(&registry[index], 0, sizeof registry[index]);
}

struct coalesce_result {
    bool chain_sound;  // the walk ended exactly at the end of the area
    uint32_t tail;     // head of the last free run, or the last block visited
};

// Merges every run of neighbouring free blocks into its head; rover becomes the first head.
coalesce_result coalesce(mem_heap& heap) {
    const uint32_t blocks = heap.block_count;
    heap.rover = 0;
    uint32_t head = 0;
    uint32_t last_visited = 0;
    uint32_t visited = 0;
    // A merge grows the head's size, never the size of the block the walk stands on.
    chain_walk walk = chain_walk_begin(heap);
    for (; chain_walk_on(walk) && visited < blocks; chain_walk_step(walk), ++visited) {
        const uint32_t block = walk.block;
        block_header* header = block_at(block);
        const uint32_t own_size = header->size;
        if (header->free_flag == 0) {
            head = 0;
        } else if (head == 0) {
            head = block;
            if (heap.rover == 0) heap.rover = block;
        } else {
            block_at(head)->size += own_size;
            block_at(head)->last_flag = header->last_flag;
            heap.block_count -= 1;
        }
        last_visited = block;
    }
    if (heap.rover == 0) heap.rover = heap.start_block;
    return {chain_walk_through(walk), head != 0 ? head : last_visited};
}

int32_t resize_general(heap_entry& entry, uint32_t new_size) {
    mem_heap& heap = entry.heap;
    const coalesce_result walk = coalesce(heap);
    if (!walk.chain_sound) return -1;
    block_header* tail = block_at(walk.tail);
    // The one header of the old area this rewrites; what the merges wrote still tiles the area.
    reshape_note_block(walk.tail);
    if (new_size < heap.total_bytes) {
        const uint32_t shrink = heap.total_bytes - new_size;
        if (tail->free_flag == 0 || tail->size <= shrink + block_header_bytes) return -1;
        tail->size -= shrink;
    } else {
        const uint32_t growth = new_size - heap.total_bytes;
        if (tail->free_flag != 0) {
            tail->size += growth;
        } else {
            block_header* appended = block_at(walk.tail + tail->size);
            tail->last_flag = flag_clear;
            appended->size = growth;
            appended->free_flag = flag_set;
            appended->last_flag = flag_set;
            appended->pad = 0;
            appended->guard = block_guard;
            heap.block_count += 1;
        }
    }
    heap.total_bytes = new_size;
    entry.size = new_size;
    entry.end = entry.start + new_size;
    return 0;
}

int32_t unregister_locked(uint32_t start) {
    heap_entry* registry = state().registry;
    uint32_t index = 0;
    while (index < heap_slots && !(registry[index].size != 0 && registry[index].start == start)) {
        ++index;
    }
    if (index == heap_slots) return -1;
    const heap_entry& entry = registry[index];
    if (is_general(entry)) {
        if (!holds_only_spacer(entry.heap)) return -1;
    } else {
        const heap_func& func = heap_func_for(entry.func);
        if (func.can_remove == nullptr || func.can_remove(start) == 0) return -1;
    }
    close_gap(index);
    return 0;
}

int32_t resize_locked(uint32_t address, uint32_t new_size) {
    const int32_t index = containing_heap(address);
    if (index < 0) return -1;
    heap_entry& entry = state().registry[index];
    if (!is_general(entry)) {
        const heap_func& func = heap_func_for(entry.func);
        if (func.resize == nullptr) return -1;
        const int32_t result = func.resize(address, new_size);
        if (result != 0) return result;
        entry.size = new_size;
        entry.end = entry.start + new_size;
        return 0;
    }
    if (new_size == entry.heap.total_bytes) return 0;
    // Block sizes are multiples of 16, and the grown heap must not wrap past 4 GiB. A length that
    // is a multiple of 16 also means a growth is never smaller than a block header.
    if (new_size % block_granularity != 0 || entry.start + new_size < entry.start) return -1;
    // new_size becomes the length of both the heap and its block area, which only agree when the
    // area begins at the heap's start; otherwise the area would reach past the heap's end.
    if (entry.heap.start_block != entry.start) return -1;
    return resize_general(entry, new_size);
}

}  // namespace

int32_t heap_unregister(uint32_t start) {
    heap_manager_lock();
    const int32_t result = unregister_locked(start);
    if (result == 0) rebuild_heap_indexes();
    zik_task_free();
    return result;
}

int32_t heap_resize(uint32_t address, uint32_t new_size) {
    heap_manager_lock();
    const int32_t result = resize_locked(address, new_size);
    // A refused resize may have merged free runs on its way.
    rebuild_heap_indexes();
    zik_task_free();
    return result;
}
