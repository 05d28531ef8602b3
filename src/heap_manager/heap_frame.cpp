#include "heap_manager/heap_frame.h"

#include "address.h"
#include "heap_engine/checksum.h"

uint32_t block_check_value(const block_header* block) {
    return crc32_fixed<check_value_bits, alloc_magic>::of(block);
}

namespace {

bool trailer_matches(const block_header* block, const alloc_trailer* trailer) {
    if (trailer->magic != alloc_magic) return false;
    if (block_check_value(block) == trailer->check) return true;
    // Growing a heap whose last block is in use clears that block's last flag after the check
    // value was computed: a live last block may carry either value.
    if (block->last_flag != 0) return false;
    block_header as_allocated = *block;
    as_allocated.last_flag = flag_set;
    return block_check_value(&as_allocated) == trailer->check;
}

}  // namespace

bool block_of_chain(const mem_heap& heap, uint32_t block) {
    const uint32_t end = heap.start_block + heap.total_bytes;
    uint32_t at = heap.start_block;
    while (at < block) {
        const uint32_t size = block_at(at)->size;
        if (size < block_granularity || size % block_granularity != 0 || size > end - at) {
            return false;
        }
        at += size;
    }
    return at == block;
}

const alloc_header* live_buffer(const heap_entry* entry, uint32_t buffer, bool* trailer_damaged) {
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
    if (block->free_flag != 0 || header->marker != alloc_marker || header->id >= client_ids) {
        return nullptr;
    }
    const uint32_t framed = framed_block_size(header->size);
    if (framed == 0 || block->size != framed || block->size > area_end - block_address ||
        block->size - block_header_bytes - block->pad != block_request_size(header->size)) {
        return nullptr;
    }
    const auto* trailer = addr_ptr<const alloc_trailer>(trailer_address(buffer, header->size));
    const bool damaged = !trailer_matches(block, trailer);
    // Confirmed only by a block the block heap itself would follow: in the chain, with its
    // guard, and with last_flag exactly when it ends the area.
    if (damaged && (!block_of_chain(heap, block_address) || block->guard != block_guard ||
                    (block->last_flag != 0) != (block->size == area_end - block_address))) {
        return nullptr;
    }
    if (trailer_damaged != nullptr) *trailer_damaged = damaged;
    return header;
}
