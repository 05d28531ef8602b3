/*
 * Attaches to a device, or to a scratch device made from a saved image, and copies its state block
 * and heap chains for the commands to work on later. The constructor attaches and then makes the
 * mapping read-only; copy takes the lock, copies the state block first, and walks the chains from
 * the registry in that copy. Each block header is checked before the walk moves on by its size, so
 * damaged data ends a chain with a reason. Joining free runs is a separate step that works on the
 * copy alone.
 */
#include "reading.h"

#include <cstring>
#include <stdexcept>

#include "heap_manager/heap_frame.h"
#include "heap_manager/heap_registry.h"
#include "platform/host.h"
#include "platform/platform.h"
#include "image.h"
#include "text.h"

namespace orvictl {

namespace {

// True when [start, start + length) lies inside HEAP1's or HEAP2's bank, which this process maps.
bool inside_heap_banks(uint32_t start, uint32_t length) {
    for (uint32_t bank = 0; bank < 2; ++bank) {
        const host::memory_bank& b = host::memory_banks[bank];
        // The length is compared with the bank size first, so the last subtraction cannot wrap,
        // and start + length is not computed at all. In a bank of 0x1000 bytes a length of 0x400
        // fits up to offset 0xc00.
        if (start >= b.system_virt && length <= b.size && start - b.system_virt <= b.size - length) {
            return true;
        }
    }
    return false;
}

// The order of the tests matters: a set free_flag decides before the block is looked at as a
// spacer or for a live frame. Client and requested size are filled in for framed buffers only.
void classify(const heap_entry& entry, block_view& view) {
    view.buffer = 0;
    if (view.header.free_flag != 0) {
        view.role = block_role::free;
    } else if (view.block == entry.heap.start_block && entry.spacer == view.block + block_header_bytes) {
        view.role = block_role::spacer;
    } else if (const alloc_header* live = live_buffer(&entry, view.block + buffer_offset)) {
        view.role = block_role::buffer;
        view.buffer = view.block + buffer_offset;
        view.client = live->id;
        view.requested = live->size;
    } else {
        view.role = block_role::unframed;
    }
}

// Copies the block chain of general heap `slot` of the attached device into `chain`, block by
// block, from the live heap `entry` (the caller holds the task lock). Never reads outside the
// heap's area, and takes at most one step per granule of it: a header that breaks the chain
// ends the walk, and `chain.broken` says why.
void copy_chain(uint32_t slot, const heap_entry& entry, copy_depth depth, chain_view& chain) {
    chain.slot = slot;
    chain.blocks.clear();
    chain.block_total = 0;
    chain.broken.clear();
    const mem_heap& heap = entry.heap;
    if (heap.total_bytes == 0 || heap.start_block % block_granularity != 0 ||
        !inside_heap_banks(heap.start_block, heap.total_bytes)) {
        chain.broken = strf("block area 0x%x + 0x%x lies outside HEAP1 and HEAP2", heap.start_block,
                            heap.total_bytes);
        return;
    }
    const uint32_t end = heap.start_block + heap.total_bytes;
    // Each step moves on by at least one granule, so an area of 8 granules takes at most 8 steps,
    // whatever the headers say.
    const uint32_t most_blocks = heap.total_bytes / block_granularity;
    uint32_t block = heap.start_block;
    for (uint32_t step = 0; step < most_blocks && block != end; ++step) {
        if (end - block < block_header_bytes) {
            chain.broken = strf("block 0x%x: header runs past the end of the area", block);
            return;
        }
        block_view view;
        view.block = block;
        // The header is copied once, and both the checks and the stored view use that copy, so
        // they agree even if the live header changes during a read without the lock.
        std::memcpy(&view.header, block_at(block), sizeof view.header);
        const uint32_t size = view.header.size;
        // A size below one granule could stall the walk, and one beyond the remaining bytes would
        // lead it out of the area. With 0x800 bytes left, a size of 0xc00 ends it here.
        if (size < block_granularity || size % block_granularity != 0 || size > end - block) {
            chain.broken = strf("block 0x%x: size 0x%x breaks the chain", block, size);
            return;
        }
        // At the headers depth the role keeps its default, free, and says nothing about the block.
        if (depth == copy_depth::buffers) classify(entry, view);
        chain.blocks.push_back(view);
        chain.block_total += 1;
        if (view.header.last_flag != 0) {
            if (block + size != end) chain.broken = strf("block 0x%x: carries last_flag but ends before the area", block);
            return;
        }
        block += size;
    }
}

}  // namespace

device_reader::device_reader(const global_options& options, reads_heaps heaps)
    : image_(options.image.empty() ? nullptr : std::make_unique<image_device>(options.image, heaps)),
      device_(image_ ? image_->device() : target_device(options)),
      no_lock_(options.no_lock),
      heaps_(heaps) {
    // The image's scratch device is attached here, while device_ holds the name of the device that
    // was saved, for use in output.
    attach_existing(image_ ? image_->scratch() : device_);
    protect_read_only();
}

void device_reader::copy(device_copy& copy, copy_depth depth, bool locked,
                         const std::function<void()>& under_lock) const {
    if (heaps_ == reads_heaps::no && (depth != copy_depth::state || under_lock)) {
        throw std::logic_error("a reader of the state block alone was asked for the heaps");
    }
    task_lock_guard lock(no_lock_ || !locked);
    // The clock starts after the guard is made, so time spent waiting for the lock does not count
    // towards lock_held.
    const read_clock::time_point start = read_clock::now();
    if (image_) {
        image_->copy_state(copy.state.get());
    } else {
        std::memcpy(copy.state.get(), shared_state_block, sizeof(shared_state));
    }
    size_t used = 0;
    if (depth != copy_depth::state) {
        // The chains are walked from the copy's registry, so that a heap and its figures agree.
        for (uint32_t slot = 0; slot < heap_slots; ++slot) {
            const heap_entry& entry = copy.state->registry[slot];
            if (kind_of(entry) != heap_kind::general) continue;
            if (used == copy.chains.size()) copy.chains.emplace_back();  // room kept frame to frame
            copy_chain(slot, entry, depth, copy.chains[used++]);
        }
    }
    // Chains left over from an earlier, longer copy are dropped.
    copy.chains.resize(used);
    if (under_lock) under_lock();
    copy.taken = read_clock::now();
    copy.lock_held = copy.taken - start;
}

// This needs a chain copied at the buffers depth, since with headers alone all blocks have the
// role free and would join into one. Free neighbours of 0x400 and 0x800 bytes become one entry of
// 0xc00 with blocks at 2, at the first one's address.
chain_view joined_free_runs(const chain_view& chain) {
    chain_view joined;
    joined.slot = chain.slot;
    joined.block_total = chain.block_total;
    joined.broken = chain.broken;
    for (const block_view& view : chain.blocks) {
        if (view.role == block_role::free && !joined.blocks.empty() &&
            joined.blocks.back().role == block_role::free) {
            block_view& run = joined.blocks.back();
            run.header.size += view.header.size;
            run.blocks += view.blocks;
        } else {
            joined.blocks.push_back(view);
        }
    }
    return joined;
}

}  // namespace orvictl
