#include "heap_manager/heap_frame.h"

#include "address.h"
#include "heap_engine/checksum.h"

uint32_t block_check_value(const block_header* block) {
    return crc32_fixed<check_value_bits, alloc_magic>::of(block);
}

const alloc_header* live_buffer(const heap_entry* entry, uint32_t buffer) {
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
    if (framed == 0 || block->size != framed || block->size > area_end - block_address) {
        return nullptr;
    }
    const auto* trailer = addr_ptr<const alloc_trailer>(trailer_address(buffer, header->size));
    if (trailer->magic != alloc_magic) return nullptr;
    if (block_check_value(block) == trailer->check) return header;
    // Growing a heap whose last block is in use clears that block's last flag after the check
    // value was computed: a live last block may carry either value.
    if (block->last_flag == 0) {
        block_header as_allocated = *block;
        as_allocated.last_flag = flag_set;
        if (block_check_value(&as_allocated) == trailer->check) return header;
    }
    return nullptr;
}
