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

// True when `target` is reached by following block sizes from the heap's first block, and its
// header is one the block heap itself would follow: its guard, and last_flag exactly when it
// ends the area.
bool block_of_chain(const mem_heap& heap, uint32_t target) {
    const uint32_t end = heap.start_block + heap.total_bytes;
    uint32_t block = heap.start_block;
    while (block < target) {
        const uint32_t size = block_at(block)->size;
        if (size < block_granularity || size % block_granularity != 0 || size > end - block) {
            return false;
        }
        block += size;
    }
    if (block != target) return false;
    const block_header* header = block_at(target);
    return header->guard == block_guard && (header->last_flag != 0) == (header->size == end - target);
}

}  // namespace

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
    if (damaged && !block_of_chain(heap, block_address)) return nullptr;
    if (trailer_damaged != nullptr) *trailer_damaged = damaged;
    return header;
}
