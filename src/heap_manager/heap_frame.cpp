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

bool trailer_released(const block_header* block, const alloc_trailer* trailer) {
    return trailer->magic == alloc_magic && check_value_fits(block, ~trailer->check);
}

}  // namespace

bool frame_released(uint32_t block) {
    const block_header* header = block_at(block);
    if (header->line == frame_release_line) return true;
    if (header->size < buffer_offset + sizeof(alloc_trailer)) return false;
    const auto* frame = addr_ptr<const alloc_header>(block + block_header_bytes);
    const uint64_t trailer = (uint64_t{block} + buffer_offset + frame->size + 3) & ~uint64_t{3};
    if (trailer + sizeof(alloc_trailer) > uint64_t{block} + header->size) return false;
    return trailer_released(header, addr_ptr<const alloc_trailer>(static_cast<uint32_t>(trailer)));
}

namespace {

// Bytes that the blocks in use of `heap`'s chain were asked for beyond its used_bytes: those of
// blocks whose release was counted and whose in-use flag was written back since. 0 when the
// chain is broken.
uint64_t uncounted_requests(const mem_heap& heap) {
    const uint32_t end = heap.start_block + heap.total_bytes;
    uint64_t requested = 0;
    for (uint32_t at = heap.start_block; at != end;) {
        if (!sound_block(&heap, at)) return 0;
        const block_header* header = block_at(at);
        if (header->free_flag == 0) requested += header->size - block_header_bytes - header->pad;
        at += header->size;
    }
    return requested > heap.used_bytes ? requested - heap.used_bytes : 0;
}

}  // namespace

uint32_t rearmed_block(const heap_entry* entry, uint32_t buffer) {
    const mem_heap& heap = entry->heap;
    if (buffer < buffer_offset) return 0;
    const uint32_t block = buffer - buffer_offset;
    if (block == heap.start_block || !sound_block(&heap, block) || block_at(block)->free_flag != 0 ||
        !frame_released(block) || !block_of_chain(heap, block)) {
        return 0;
    }
    // Its release was counted: used_bytes leaves its request out. A live buffer whose header was
    // written over with the release's line is counted there, and keeps its block.
    const block_header* header = block_at(block);
    if (uncounted_requests(heap) < header->size - block_header_bytes - header->pad) return 0;
    return block;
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
    if (block->free_flag != 0 || header->id >= client_ids || block->line == frame_release_line) {
        return nullptr;
    }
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
    // The check value covers the tag's first 12 bits only; the rest must hold the library's too.
    if (block->file_tag != frame_source_tag && (damage & frame_damage_trailer) == 0) {
        damage |= frame_damage_tag;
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
