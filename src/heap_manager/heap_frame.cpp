#include "heap_manager/heap_frame.h"

#include "address.h"
#include "heap_engine/chain_walk.h"
#include "heap_engine/checksum.h"

uint32_t block_check_value(const block_header* block) {
    return crc32_fixed<check_value_bits, alloc_magic>::of(block);
}

uint32_t armed_check_value(const block_header* block) {
    block_header armed = *block;
    armed.free_flag = flag_clear;
    armed.file_tag = frame_source_tag;
    return block_check_value(&armed);
}

namespace {

// Whether `check` is the check value that allocation computed over `block`. Growing a heap whose
// last block is in use clears that block's last flag afterwards: a live last block may carry
// either value.
bool check_value_fits(const block_header* block, uint32_t check) {
    if (block_check_value(block) == check) return true;
    if (block->last_flag != 0) return false;
    block_header as_allocated = *block;
    as_allocated.last_flag = flag_set;
    return block_check_value(&as_allocated) == check;
}

// What the trailer of a frame says once it failed the common test.
enum class trailer_state { sound, released, tag_damaged, damaged };

// Rare: kept out of line, so that the common test stays one check value.
[[gnu::cold, gnu::noinline]] trailer_state reread_trailer(const block_header* block,
                                                          const alloc_trailer* trailer) {
    if (trailer->magic != alloc_magic) return trailer_state::damaged;
    if (check_value_fits(block, trailer->check)) return trailer_state::sound;
    if (check_value_fits(block, ~trailer->check)) return trailer_state::released;
    if (block->file_tag == frame_source_tag) return trailer_state::damaged;
    block_header library_tag = *block;
    library_tag.file_tag = frame_source_tag;
    return check_value_fits(&library_tag, trailer->check) ? trailer_state::tag_damaged
                                                          : trailer_state::damaged;
}

}  // namespace

bool trailer_released(const block_header* block, const alloc_trailer* trailer) {
    return trailer->magic == alloc_magic && check_value_fits(block, ~trailer->check);
}

bool block_of_chain(const mem_heap& heap, uint32_t block) {
    chain_walk walk = chain_walk_begin(heap);
    while (chain_walk_on(walk) && walk.block < block) chain_walk_step(walk);
    return walk.block == block;
}

const alloc_header* live_buffer(const heap_entry* entry, uint32_t buffer, frame_reading* reading) {
    const mem_heap& heap = entry->heap;
    const uint32_t area_end = heap.start_block + heap.total_bytes;
    if (buffer < buffer_offset) return nullptr;
    const uint32_t block_address = buffer - buffer_offset;
    if (block_address < heap.start_block || block_address >= area_end ||
        (block_address - heap.start_block) % block_granularity != 0 ||
        area_end - block_address < buffer_alignment) {
        return nullptr;
    }
    const block_header* block = block_at(block_address);
    const auto* header = addr_ptr<const alloc_header>(block_address + sizeof(block_header));
    if (block->free_flag != 0 || header->id >= client_ids) return nullptr;
    const uint32_t framed = framed_block_size(header->size);
    if (framed == 0 || block->size != framed || block->size > area_end - block_address ||
        block->size - block_header_bytes - block->pad != block_request_size(header->size)) {
        return nullptr;
    }
    const auto* trailer = addr_ptr<const alloc_trailer>(trailer_address(buffer, header->size));
    uint32_t damage = header->marker == alloc_marker ? frame_damage_none : frame_damage_marker;
    uint32_t armed_check = trailer->check;
    if (trailer->magic != alloc_magic || block_check_value(block) != trailer->check) {
        switch (reread_trailer(block, trailer)) {
            case trailer_state::sound:
                break;
            case trailer_state::released:
                return nullptr;
            case trailer_state::tag_damaged:
                damage |= frame_damage_tag;
                break;
            case trailer_state::damaged:
                damage |= frame_damage_trailer;
                armed_check = armed_check_value(block);
                break;
        }
    }
    if (damage != frame_damage_none) {
        // Neither mark of the allocation left: nothing tells this frame from one that a release
        // left and somebody wrote over since.
        if ((damage & frame_damage_marker) != 0 && (damage & frame_damage_trailer) != 0) {
            return nullptr;
        }
        // Confirmed only by a block the block heap itself would follow: in the chain, with its
        // guard, and with last_flag exactly when it ends the area.
        if (!block_of_chain(heap, block_address) || block->guard != block_guard ||
            (block->last_flag != 0) != (block->size == area_end - block_address)) {
            return nullptr;
        }
    }
    if (reading != nullptr) *reading = frame_reading{damage, armed_check};
    return header;
}
