#include "heap_engine/block_heap.h"

#include <atomic>

#include "heap_engine/block_index.h"

#include "platform/test_points.h"
#include "platform/platform.h"

namespace {

[[gnu::always_inline]] inline void run_lock_op(uint32_t op) {
    if (op == mem_lock_task_lock) zik_task_lock();
    else if (op == mem_lock_task_free) zik_task_free();
}

void write_free_block(uint32_t address, uint32_t size, uint8_t last_flag) {
    block_header* block = block_at(address);
    block->size = size;
    block->free_flag = flag_set;
    block->last_flag = last_flag;
    block->pad = 0;
    block->guard = block_guard;
}

// Allocation and release refuse to run in interrupt context on a heap that has a lock.
bool refused_in_interrupt(const mem_heap* heap) {
    return heap->lock_fn != mem_lock_none && zik_is_in_irq_mode() != 0;
}

// Grows the free block at `current` by absorbing the free blocks behind it (never wrapping to
// the first block) until it holds `needed` bytes. Each absorbed block costs one step of `budget`.
// The index, when given, loses the starts of the absorbed blocks, or, when the block now holds
// `needed` and is taken, learns of them with the taking (their count in `absorbed_by_taken`);
// false when it disagreed.
bool absorb_free_neighbours(mem_heap* heap, uint32_t current, uint32_t needed, int64_t& budget,
                            block_index* index, uint32_t* absorbed_by_taken) {
    block_header* block = block_at(current);
    uint32_t absorbed = 0;
    while (block->size < needed) {
        const uint32_t next = next_block(heap, current);
        if (next <= current || !sound_block(heap, next) || block_at(next)->free_flag == 0) break;
        absorb_next(heap, block, block_at(next));
        absorbed += 1;
        budget -= 1;
    }
    if (index == nullptr || absorbed == 0) return true;
    if (block->size >= needed) {
        *absorbed_by_taken = absorbed;
        return true;
    }
    return index_note_merged(heap, index, current, absorbed);
}

// The scan: from the rover, each block in turn, merging the free blocks behind a free block until
// it holds `needed` bytes. The block taken, or 0. `index` is the heap's index when it has one in
// step (kept in step as the scan merges). A scan that has not found its block within
// index_chain_steps blocks goes on through the index for the rest of its round; `index` becomes
// null when it disagrees with a header. `absorbed_by_taken`: the blocks the block taken absorbed
// that the index has yet to learn of (index_note_taken).
uint32_t scan_for(mem_heap* heap, uint32_t needed, block_index** index_io,
                  uint32_t* absorbed_by_taken) {
    block_index* index = *index_io;
    uint32_t taken = 0;
    const uint32_t began = heap->rover;
    uint32_t current = heap->rover;
    bool past_damage = false;
    uint32_t steps = 0;
    // An absorbed block counts as a step, so the budget may drop below zero inside one step.
    for (int64_t budget = heap->block_count; budget > 0; ++steps) {
        if (steps == index_chain_steps && !past_damage && index != nullptr) {
            bool in_step = true;
            taken = index_scan_from(heap, index, needed, current, began, &in_step);
            if (in_step) {
                *index_io = index;
                return taken;
            }
            index = nullptr;  // the chain from here on, as without an index
        }
        if (!sound_block(heap, current)) {
            // Damaged: neither taken nor followed. The scan goes on once from the first block,
            // for the blocks in front of the damage, and gives up when it meets damage again.
            if (past_damage || current == heap->start_block) break;
            past_damage = true;
            current = heap->start_block;
            heap->rover = current;
            budget -= 1;
            continue;
        }
        if (block_at(current)->free_flag != 0) {
            if (!absorb_free_neighbours(heap, current, needed, budget, index, absorbed_by_taken)) {
                index = nullptr;
            }
            if (block_at(current)->size >= needed) {
                taken = current;
                break;
            }
        }
        current = next_block(heap, current);
        heap->rover = current;
        budget -= 1;
    }
    // A scan that met damage and found nothing leaves the rover where it began, so that the
    // blocks behind the damage stay within reach of the next scan.
    if (taken == 0 && past_damage) heap->rover = began;
    *index_io = index;
    return taken;
}

}  // namespace

void mem_lock(const mem_heap* heap) { run_lock_op(heap->lock_fn); }
void mem_unlock(const mem_heap* heap) { run_lock_op(heap->unlock_fn); }

void mem_heap_init(mem_heap* heap, uint32_t start, uint32_t size) {
    heap->lock_fn = mem_lock_task_lock;
    heap->unlock_fn = mem_lock_task_free;
    heap->start_block = (start + (block_granularity - 1)) & ~(block_granularity - 1);
    heap->rover = heap->start_block;
    heap->total_bytes = (start + size - heap->start_block) & ~(block_granularity - 1);
    write_free_block(heap->start_block, heap->total_bytes, flag_set);
    heap->block_count = 1;
    heap->used_bytes = 0;
    heap->max_used = 0;
    heap->max_request = 0;
    index_note_one_free_block(heap);
}

namespace {

// Whether the caller of an allocation or release holds the heap's lock already.
enum class caller_holds_lock : bool { no, yes };

[[gnu::always_inline]] inline uint32_t malloc_block(mem_heap* heap, uint32_t size,
                                                    uint16_t file_tag, uint32_t line,
                                                    uint32_t* taking, caller_holds_lock held) {
    if (heap == nullptr || size == 0 || refused_in_interrupt(heap)) return 0;
    const uint32_t needed = needed_block_size(size);
    if (needed == 0) return 0;  // size + 12 does not fit in 32 bits: no area holds it
    const uint8_t pad = static_cast<uint8_t>(needed - block_header_bytes - size);

    if (held == caller_holds_lock::no) mem_lock(heap);
    block_index* index = block_index_of(heap);
    uint32_t absorbed_by_taken = 0;
    const uint32_t taken = scan_for(heap, needed, &index, &absorbed_by_taken);
    if (taken != 0) {
        if (taking != nullptr) {
            *taking = taken;
            std::atomic_signal_fence(std::memory_order_seq_cst);  // stored before the block changes
        }
        block_header* block = block_at(taken);
        bool split = false;
        if (block->size > needed + block_header_bytes) {
            write_free_block(taken + needed, block->size - needed, block->last_flag);
            block->size = needed;
            block->last_flag = flag_clear;
            test_point(test_point_id::block_split);
            heap->block_count += 1;
            split = true;
        }
        if (index != nullptr) index_note_taken(heap, index, taken, split, absorbed_by_taken);
        heap->rover = next_block(heap, taken);
        block->free_flag = flag_clear;
        test_point(test_point_id::block_taken);
        block->pad = pad;
        heap->used_bytes += size;
        if (heap->used_bytes > heap->max_used) heap->max_used = heap->used_bytes;
        if (size > heap->max_request) heap->max_request = size;
        // From this many blocks on, a scan may pass more than the index would take.
        if (split && index == nullptr && heap->block_count == index_chain_steps + 1) {
            index_note_long_chain(heap);
        }
    }
    if (held == caller_holds_lock::no) mem_unlock(heap);

    if (taken == 0) return 0;
    block_header* block = block_at(taken);
    block->file_tag = file_tag;
    block->line = static_cast<uint16_t>(line);
    return taken + block_header_bytes;
}

[[gnu::always_inline]] inline void free_block(mem_heap* heap, uint32_t address, uint16_t file_tag,
                                             uint32_t line, caller_holds_lock held) {
    if (heap == nullptr || address == 0 || refused_in_interrupt(heap)) return;
    const uint32_t block_address = address - block_header_bytes;
    if (address < block_header_bytes || block_address < heap->start_block ||
        address >= heap->start_block + heap->total_bytes) {
        return;
    }

    if (held == caller_holds_lock::no) mem_lock(heap);
    block_header* block = block_at(block_address);
    if (block->free_flag == 0) {
        block_index* index = block_index_of(heap);
        if (index != nullptr) index_note_release(heap, index, block_address);
        // The flag before the counters: a holder that dies in between leaves the block released
        // and only counters behind, which the repair after a dead holder recounts.
        block->free_flag = flag_set;
        test_point(test_point_id::block_release);
        heap->used_bytes -= block->size - block_header_bytes - block->pad;
        if (heap->rover == next_block(heap, block_address)) heap->rover = block_address;
        if (heap->used_bytes == 0) {
            write_free_block(heap->start_block, heap->total_bytes, flag_set);
            heap->rover = heap->start_block;
            heap->block_count = 1;
            index_note_one_free_block(heap);
        }
    }
    block->file_tag = file_tag;
    block->line = static_cast<uint16_t>(line);
    if (held == caller_holds_lock::no) mem_unlock(heap);
}

}  // namespace

uint32_t mem_malloc_noted(mem_heap* heap, uint32_t size, uint16_t file_tag, uint32_t line,
                          uint32_t* taking) {
    return malloc_block(heap, size, file_tag, line, taking, caller_holds_lock::no);
}

uint32_t mem_malloc_under_lock(mem_heap* heap, uint32_t size, uint16_t file_tag, uint32_t line,
                               uint32_t* taking) {
    return malloc_block(heap, size, file_tag, line, taking, caller_holds_lock::yes);
}

void mem_free_tagged(mem_heap* heap, uint32_t address, uint16_t file_tag, uint32_t line) {
    free_block(heap, address, file_tag, line, caller_holds_lock::no);
}

void mem_free_under_lock(mem_heap* heap, uint32_t address, uint16_t file_tag, uint32_t line) {
    free_block(heap, address, file_tag, line, caller_holds_lock::yes);
}

void mem_free_again_under_lock(mem_heap* heap, uint32_t block) {
    block_header* header = block_at(block);
    if (header->free_flag != 0) return;
    block_index* index = block_index_of(heap);
    if (index != nullptr) index_note_release(heap, index, block);
    header->free_flag = flag_set;
}
