/*
 * Recomputes what heap records should say from the blocks as they lie in memory, and stops at the
 * first disagreement, whose text goes into the result. The entry points choose the scope (one
 * block heap, one registry slot or the whole registry), take the lock and hand over to shared
 * helpers that return false once a violation is recorded. Checks run from the outside in: bounds
 * and alignment, then block headers, then the frames inside, so that later reads rely on what
 * earlier steps proved. A check of the whole registry also sums the live bytes per client and
 * compares them with the stored totals.
 */
#include "heap_manager/heap_check.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "address.h"
#include "heap_engine/chain_walk.h"
#include "heap_manager/heap_registry.h"
#include "platform/platform.h"

namespace {

// The heap a check is about, named at the start of every message.
struct check_context {
    // Points at the caller's result and does not own it, so the result must outlive the context.
    heap_check_result* result;
    // Long enough for the longest name used here: "slot %u (heap 0x%x)" takes at most 33
    // characters with a ten-digit slot and an eight-digit address.
    char where[48];
};

// Starts from a sound verdict that fail() can only take away. The name is formatted into the
// context and not into the result, so a second begin_check() on the same result clears the message
// but leaves an earlier context usable.
__attribute__((format(printf, 2, 3))) check_context begin_check(heap_check_result& result,
                                                                const char* format, ...) {
    result.sound = true;
    result.message[0] = '\0';
    check_context context{&result, {}};
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(context.where, sizeof context.where, format, arguments);
    va_end(arguments);
    return context;
}

// Records the violation (the first one: callers stop at it) and returns false. `block` 0 means
// the violation belongs to the heap as a whole.
__attribute__((format(printf, 3, 4))) bool fail(check_context& context, uint32_t block,
                                                const char* format, ...) {
    // The message is built in two parts: the heap's name, with the block if there is one, and then
    // the caller's text directly behind it. If the name alone fills the buffer, the verdict still
    // stands and the message ends there.
    heap_check_result& result = *context.result;
    result.sound = false;
    int used = block != 0
                   ? std::snprintf(result.message, sizeof result.message,
                                   "%s: block 0x%x: ", context.where, block)
                   : std::snprintf(result.message, sizeof result.message, "%s: ", context.where);
    if (used < 0 || static_cast<uint32_t>(used) >= sizeof result.message) return false;
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(result.message + used, sizeof result.message - used, format, arguments);
    va_end(arguments);
    return false;
}

// Replaces the message and leaves the verdict alone, so it may be called only after a check
// succeeded; after a failure it would wipe out the description of the violation.
__attribute__((format(printf, 2, 3))) void summarise(heap_check_result& result, const char* format,
                                                     ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(result.message, sizeof result.message, format, arguments);
    va_end(arguments);
}

bool is_flag_value(uint8_t flag) { return flag == flag_set || flag == flag_clear; }

// Client ids of the bytes that the live buffers of the heaps checked so far hold.
struct holdings {
    // Requested bytes, not block sizes, because they are compared with id_total. Writers must have
    // an id below client_ids before they index it.
    uint32_t by_id[client_ids];
};

// Filled by check_chain() and zeroed by check_slot_locked() beforehand, so that a slot without a
// chain reports zeros.
struct chain_counts {
    uint32_t blocks;
    uint32_t in_use;
};

// The size is tested before anything else, since the frame and the magic word are then read at
// fixed offsets in a block of that size.
bool check_spacer(check_context& context, const heap_entry& entry, uint32_t block) {
    const block_header* header = block_at(block);
    if (header->size != spacer_block_size) {
        return fail(context, block, "spacer block has size 0x%x, expected 0x%x", header->size,
                    spacer_block_size);
    }
    const auto* frame = addr_ptr<const alloc_header>(block + block_header_bytes);
    const uint32_t magic = *addr_ptr<const uint32_t>(block + buffer_offset);
    if (header->free_flag != 0) return fail(context, block, "spacer block is free");
    if (header->pad != spacer_pad) {
        return fail(context, block, "spacer block has pad %u, expected %u", header->pad,
                    spacer_pad);
    }
    // The spacer looks like a buffer of 0 bytes: with nothing between frame and trailer, the
    // trailer's magic word lies right at the buffer offset, where it was read above.
    if (frame->marker != alloc_marker || frame->size != 0 || magic != alloc_magic) {
        return fail(context, block,
                    "spacer frame: marker 0x%04x size 0x%x magic 0x%08x, expected "
                    "0x%04x, 0 and 0x%08x",
                    frame->marker, frame->size, magic, alloc_marker, alloc_magic);
    }
    // The slot stores the address behind the block header, not that of the block itself.
    if (entry.spacer != block + block_header_bytes) {
        return fail(context, block, "slot's spacer field is 0x%x, the spacer's data lies at 0x%x",
                    entry.spacer, block + block_header_bytes);
    }
    return true;
}

// A live buffer whose frame failed on bytes that decide nothing: still released as a live
// buffer, but its client wrote past its end or in front of its bytes (or the block header's
// checked bits changed).
bool fail_damaged_frame(check_context& context, uint32_t block, const alloc_header* live,
                        uint32_t damage) {
    // Expects at least one damage bit. One message is made even when several are set: the trailer
    // comes first and hides the others, a marker is reported together with a damaged tag, and the
    // last message is for the tag alone.
    const uint32_t buffer = block + buffer_offset;
    const block_header* header = block_at(block);
    if ((damage & frame_damage_trailer) != 0) {
        const auto* words = addr_ptr<const alloc_trailer>(trailer_address(buffer, live->size));
        return fail(context, block,
                    "live buffer of 0x%x bytes of client %u with a damaged trailer at 0x%x: "
                    "0x%08x/0x%08x, expected 0x%08x/0x%08x (written past its end?)",
                    live->size, live->id, trailer_address(buffer, live->size), words->magic,
                    words->check, alloc_magic, block_check_value(header));
    }
    // The tag text serves two sentences. With a damaged marker it is appended as " and a damaged
    // source tag ..."; alone it completes "with a damaged ..."; it stays empty when the tag is
    // intact.
    char tag[64] = "";
    if ((damage & frame_damage_tag) != 0) {
        std::snprintf(tag, sizeof tag, "%ssource tag 0x%04x, expected 0x%04x",
                      (damage & frame_damage_marker) != 0 ? " and a damaged " : "",
                      header->file_tag, frame_source_tag);
    }
    if ((damage & frame_damage_marker) != 0) {
        // The marker lies 6 bytes into the frame, so the address in the message is that of the
        // marker itself and can be watched in a debugger.
        return fail(context, block,
                    "live buffer of 0x%x bytes of client %u with a damaged marker 0x%04x at 0x%x, "
                    "expected 0x%04x%s (written in front of its start?)",
                    live->size, live->id, live->marker, block + block_header_bytes + 6,
                    alloc_marker, tag);
    }
    return fail(context, block, "live buffer of 0x%x bytes of client %u with a damaged %s",
                live->size, live->id, tag);
}

// A block in use behind the spacer must be a live buffer; live_buffer() decides, and the message
// shows the fields it looked at.
bool check_framed_block(check_context& context, const heap_entry& entry, uint32_t block,
                        holdings* held) {
    // The verdict comes from live_buffer(). Everything after the two branches for a live buffer
    // only finds the most telling message for a block that was refused, and each step there makes
    // the reads of the next one possible.
    const uint32_t buffer = block + buffer_offset;
    frame_reading reading{};
    const alloc_header* live = live_buffer(&entry, buffer, &reading);
    const block_header* header = block_at(block);
    if (live != nullptr && reading.damage != frame_damage_none) {
        return fail_damaged_frame(context, block, live, reading.damage);
    }
    if (live != nullptr) {
        // `held` is null when a single slot is checked, as one heap's share of a client's bytes
        // cannot be compared with the client's total.
        if (held != nullptr) held->by_id[live->id] += live->size;
        return true;
    }
    // Without this test the frame and trailer reads below could reach into the next block or past
    // the area.
    if (header->size < buffer_offset + sizeof(alloc_trailer)) {
        return fail(context, block,
                    "in use but no live buffer: a block of 0x%x bytes cannot hold "
                    "a frame",
                    header->size);
    }
    const auto* frame = addr_ptr<const alloc_header>(block + block_header_bytes);
    if (frame_released(block)) {
        return fail(context, block,
                    "in use but no live buffer: the frame of a buffer of 0x%x bytes of client %u "
                    "released before (its in-use flag written back?)",
                    frame->size, frame->id);
    }
    // The trailer starts at the first multiple of 4 at or after the buffer's end: 5 bytes at
    // 0x1020 put it at 0x1028. The sum is made in 64 bits because the frame size may be garbage:
    // 0xffffffff at 0x1020 would wrap to 0x1020 in 32 bits and seem to lie inside the block.
    const uint64_t trailer = (uint64_t{buffer} + frame->size + 3) & ~uint64_t{3};
    if (trailer + sizeof(alloc_trailer) > uint64_t{block} + header->size) {
        return fail(context, block,
                    "in use but no live buffer: frame size 0x%x id %u marker "
                    "0x%04x, its trailer would lie outside the block of 0x%x bytes",
                    frame->size, frame->id, frame->marker, header->size);
    }
    // The cast loses nothing: the trailer ends inside the block, and check_chain() has shown that
    // the area does not pass 4 GiB.
    const auto* words = addr_ptr<const alloc_trailer>(static_cast<uint32_t>(trailer));
    return fail(context, block,
                "in use but no live buffer: frame size 0x%x id %u marker 0x%04x in "
                "a block of 0x%x, trailer 0x%08x/0x%08x, header check 0x%08x",
                frame->size, frame->id, frame->marker, header->size, words->magic, words->check,
                block_check_value(header));
}

// One block of the chain on its own; `end` is the end of the block area, `block` < `end`, and
// both lie on 16-byte boundaries, so the header lies inside the area.
bool check_block(check_context& context, uint32_t block, uint32_t end) {
    const block_header* header = block_at(block);
    // A size of 0 would keep a walk on the same block, and an uneven one would lead it to an
    // address that is no block boundary.
    if (header->size < block_granularity || header->size % block_granularity != 0) {
        return fail(context, block, "size 0x%x is not a multiple of 16 of at least 16",
                    header->size);
    }
    // Compares with the distance left instead of adding size to block, since a damaged size could
    // wrap the sum to a small address that passes.
    if (header->size > end - block) {
        return fail(context, block, "size 0x%x runs past the end of the area 0x%x", header->size,
                    end);
    }
    if (header->guard != block_guard) {
        return fail(context, block, "guard 0x%02x, expected 0x%02x", header->guard, block_guard);
    }
    // Both flags are whole bytes with two legal values, so a stray write shows up as any other
    // value. The tests below can then simply ask for zero or nonzero.
    if (!is_flag_value(header->free_flag) || !is_flag_value(header->last_flag)) {
        return fail(context, block, "flags free 0x%02x last 0x%02x, each must be 0x00 or 0xff",
                    header->free_flag, header->last_flag);
    }
    // A block in use has exactly the size its request needed: pad 0 to 15, request at least 1.
    if (header->free_flag == 0 &&
        (header->pad > 15 || header->pad >= header->size - block_header_bytes)) {
        // A pad of 16 or more would mean the request fitted a smaller block, and a pad that uses
        // up all bytes behind the header would leave a request of 0.
        return fail(context, block, "pad %u does not fit a request in a block of 0x%x", header->pad,
                    header->size);
    }
    // The flag and the position must agree in both directions. With an area end of 0x2000, a block
    // at 0x1f00 of size 0x100 must carry last_flag, and one of size 0x80 must not.
    const bool ends_area = header->size == end - block;
    if (ends_area && header->last_flag == 0) {
        return fail(context, block, "ends the area but lacks last_flag");
    }
    if (!ends_area && header->last_flag != 0) {
        return fail(context, block, "carries last_flag but ends before the area end 0x%x", end);
    }
    return true;
}

// The chain of `heap`. With `entry` (a registry heap) the first block must be the spacer and
// every other block in use a live buffer, whose bytes go to `held`.
bool check_chain(check_context& context, const mem_heap& heap, const heap_entry* entry,
                 holdings* held, chain_counts& counts) {
    if (heap.total_bytes == 0) return fail(context, 0, "never initialised (total_bytes 0)");
    // check_block() relies on this alignment: with start and end on 16-byte boundaries and sizes
    // in multiples of 16, each block reached starts on one too.
    if (heap.start_block % block_granularity != 0 || heap.total_bytes % block_granularity != 0) {
        return fail(context, 0, "start_block 0x%x and total_bytes 0x%x must be multiples of 16",
                    heap.start_block, heap.total_bytes);
    }
    if (uint64_t{heap.start_block} + heap.total_bytes > (uint64_t{1} << 32)) {
        return fail(context, 0, "area 0x%x + 0x%x wraps past 4 GiB", heap.start_block,
                    heap.total_bytes);
    }
    // An area that ends exactly at 4 GiB is allowed and gives 0 here; `end - block` in
    // check_block() still yields the bytes left, because unsigned subtraction wraps back.
    const uint32_t end = heap.start_block + heap.total_bytes;
    counts = chain_counts{};
    uint32_t requested = 0;
    uint32_t largest_request = 0;
    bool rover_seen = false;
    chain_walk walk = chain_walk_begin(heap);
    for (; chain_walk_on(walk); chain_walk_step(walk)) {
        const uint32_t block = walk.block;
        // Must come before the header is used and before the walk steps on, since the sums below
        // trust size and pad.
        if (!check_block(context, block, end)) return false;
        const block_header* header = block_at(block);
        counts.blocks += 1;
        // The rover may stand at a free block or at one in use, but it has to be the start of a
        // block, not an address inside one.
        if (block == heap.rover) rover_seen = true;
        if (header->free_flag == 0) {
            // What the client asked for is the block less its header and its pad: of a block of
            // 0x40 bytes with pad 12, 0x34 bytes less the header.
            const uint32_t request = header->size - block_header_bytes - header->pad;
            counts.in_use += 1;
            requested += request;
            if (request > largest_request) largest_request = request;
        }
        // A heap checked without a slot has its chain and counters checked, but nothing is
        // demanded of the contents of its blocks.
        if (entry == nullptr) continue;
        if (block == heap.start_block) {
            if (!check_spacer(context, *entry, block)) return false;
        } else if (header->free_flag == 0) {
            if (!check_framed_block(context, *entry, block, held)) return false;
        }
    }
    // The walk stopped at a block whose size leads nowhere: its check says how.
    if (walk.broken) return check_block(context, walk.block, end);
    // The record's counters are compared only after the whole chain passed, so a mismatch here
    // points at the record and not at a walk cut short.
    if (counts.blocks != heap.block_count) {
        return fail(context, 0, "block_count %u, but the chain holds %u blocks", heap.block_count,
                    counts.blocks);
    }
    if (!rover_seen) return fail(context, 0, "rover 0x%x is no block of the chain", heap.rover);
    // used_bytes counts requested bytes, without headers and pads.
    if (heap.used_bytes != requested) {
        return fail(context, 0, "used_bytes 0x%x, but the blocks in use hold 0x%x requested bytes",
                    heap.used_bytes, requested);
    }
    if (heap.max_used < heap.used_bytes) {
        return fail(context, 0, "max_used 0x%x below used_bytes 0x%x", heap.max_used,
                    heap.used_bytes);
    }
    // The mark may be higher than any block now in use, since the block of the largest request may
    // have been released; it must not be lower.
    if (heap.max_request < largest_request) {
        return fail(context, 0, "max_request 0x%x below a block in use of request 0x%x",
                    heap.max_request, largest_request);
    }
    // Releasing the last block in use turns the area back into one free block.
    if (counts.in_use == 0 && counts.blocks != 1) {
        // This matters for heaps checked without a slot: in a registry heap the spacer has passed
        // as a block in use, so the count there is at least 1.
        return fail(context, 0, "no block in use, yet %u blocks instead of one", counts.blocks);
    }
    // The next-fit index is derived from the chain: checked against it once the chain is sound.
    uint32_t at = 0;
    // A null return means agreement. `at` stays 0 if no block is named, and the message then
    // speaks of the heap as a whole.
    if (const char* disagreement = block_index_disagreement(&heap, &at)) {
        return fail(context, at, "%s", disagreement);
    }
    return true;
}

// Both operations must belong together; a mixed pair would take the task lock without giving it
// back, or give back one that was not taken.
bool valid_lock_ops(const mem_heap& heap) {
    return (heap.lock_fn == mem_lock_task_lock && heap.unlock_fn == mem_lock_task_free) ||
           (heap.lock_fn == mem_lock_none && heap.unlock_fn == mem_lock_none);
}

bool check_general_entry(check_context& context, const heap_entry& entry, holdings* held,
                         chain_counts& counts) {
    const mem_heap& heap = entry.heap;
    // Stricter than valid_lock_ops(): in the registry the pair without a lock is refused as well.
    if (heap.lock_fn != mem_lock_task_lock || heap.unlock_fn != mem_lock_task_free) {
        return fail(context, 0, "lock operations %u/%u, expected the task lock", heap.lock_fn,
                    heap.unlock_fn);
    }
    // Rounds up to the next multiple of 16: a heap starting at 0x1008 has its first block at
    // 0x1010, one starting at 0x1010 has it right there.
    const uint32_t aligned_start =
        (entry.start + (block_granularity - 1)) & ~(block_granularity - 1);
    if (heap.start_block != aligned_start) {
        return fail(context, 0, "start_block 0x%x, expected 0x%x", heap.start_block, aligned_start);
    }
    // The block area lies inside the heap and leaves less than one block of it unused.
    const uint64_t area_end = uint64_t{heap.start_block} + heap.total_bytes;
    // The first comparison keeps the subtraction from going below zero. With a heap end of 0x2008,
    // an area ending at 0x2000 leaves 8 bytes and passes; one ending at 0x1ff0 leaves 0x18, room
    // for another block, and fails.
    if (area_end > entry.end || entry.end - area_end >= block_granularity) {
        return fail(context, 0, "block area 0x%x + 0x%x does not end at the heap's end 0x%x",
                    heap.start_block, heap.total_bytes, entry.end);
    }
    return check_chain(context, heap, &entry, held, counts);
}

// Such a heap has no chain: its bytes in use and its one owner stand in a region record, which is
// found through the slot's operation set. The block heap part of the slot must therefore be
// entirely zero.
bool check_exclusive_entry(check_context& context, const heap_entry& entry, holdings* held) {
    static constexpr mem_heap zero_heap{};
    if (std::memcmp(&entry.heap, &zero_heap, sizeof zero_heap) != 0 || entry.spacer != 0) {
        return fail(context, 0, "exclusive heap with a block heap record or spacer");
    }
    const region_rec* record = plan_record_of(state(), entry.func);
    if (record == nullptr) {
        return fail(context, 0, "neither an operation set nor a block heap (total_bytes 0)");
    }
    // Base, size and attributes are held twice, in the record and in the slot, and the limits
    // below are only meaningful while both agree.
    if (record->base != entry.start || record->size != entry.size || record->attr != entry.attr) {
        return fail(context, 0,
                    "region record base 0x%x size 0x%x attr 0x%x, slot says 0x%x, "
                    "0x%x, 0x%x",
                    record->base, record->size, record->attr, entry.start, entry.size, entry.attr);
    }
    if (record->used_bytes > record->size) {
        return fail(context, 0, "lends 0x%x bytes out of 0x%x", record->used_bytes, record->size);
    }
    if (record->max_request < record->used_bytes) {
        return fail(context, 0, "max_request 0x%x below the 0x%x bytes lent", record->max_request,
                    record->used_bytes);
    }
    // With nothing lent, the owner id has no meaning and is not looked at.
    if (record->used_bytes == 0) return true;
    // Also guards the index into `held` at the end of this function.
    if (record->owner_id >= client_ids) {
        return fail(context, 0, "lends 0x%x bytes to client id %u", record->used_bytes,
                    record->owner_id);
    }
    if (entry.func == heap_func_imem) {
        // The internal memory keeps no high-water mark, and lends only while switched on.
        if (state().imem.imem_enabled != 1) {
            return fail(context, 0, "lends 0x%x bytes while switched off", record->used_bytes);
        }
    } else if (record->max_used < record->used_bytes) {
        return fail(context, 0, "max_used 0x%x below the 0x%x bytes lent", record->max_used,
                    record->used_bytes);
    }
    // Lent bytes count towards the same client total as buffers in general heaps, so both kinds
    // must be summed before id_total can be compared.
    if (held != nullptr) held->by_id[record->owner_id] += record->used_bytes;
    return true;
}

// Slot `index`, under the task lock held by the caller.
bool check_slot_locked(heap_check_result& result, uint32_t index, holdings* held,
                       chain_counts& counts) {
    const heap_entry& entry = state().registry[index];
    check_context context = begin_check(result, "slot %u (heap 0x%x)", index, entry.start);
    counts = chain_counts{};
    // Size 0 alone marks a slot as free; the comparison with an empty entry then finds leftovers
    // of an earlier heap in the other fields.
    if (entry.size == 0) {
        static constexpr heap_entry free_slot{};
        if (std::memcmp(&entry, &free_slot, sizeof free_slot) != 0) {
            return fail(context, 0, "free (size 0) but not all zero");
        }
        summarise(result, "slot %u free", index);
        return true;
    }
    if ((entry.attr & ~uint32_t{0xFFFF}) != 0) {
        return fail(context, 0, "attr 0x%x has bits above the low 16", entry.attr);
    }
    // The 64-bit sum makes a heap that runs past 4 GiB fail here instead of matching a wrapped
    // end.
    if (uint64_t{entry.start} + entry.size != entry.end) {
        return fail(context, 0, "end 0x%x, but start + size is 0x%llx", entry.end,
                    static_cast<unsigned long long>(uint64_t{entry.start} + entry.size));
    }
    // The operation set follows from start and attributes, so it is derived again and compared
    // before it decides which of the two checks below applies.
    const uint32_t selected = select_heap_func(entry.start, entry.attr);
    if (entry.func != selected) {
        return fail(context, 0, "operation set %u, but its start and attr select %u", entry.func,
                    selected);
    }
    const bool sound = is_general(entry) ? check_general_entry(context, entry, held, counts)
                                         : check_exclusive_entry(context, entry, held);
    if (sound) {
        summarise(result, "slot %u sound: %u blocks", index, is_general(entry) ? counts.blocks : 0);
    }
    return sound;
}

}  // namespace

// `heap` must not be null. The lock operations are judged before the heap is handed to mem_lock(),
// and that early return leaves nothing to unlock.
heap_check_result heap_check_block_heap(const mem_heap* heap) {
    heap_check_result result;
    check_context context = begin_check(result, "block heap 0x%x", heap->start_block);
    if (!valid_lock_ops(*heap)) {
        fail(context, 0, "lock operations %u/%u are no pair", heap->lock_fn, heap->unlock_fn);
        return result;
    }
    mem_lock(heap);
    chain_counts counts{};
    // On failure the result already holds the verdict and the message, so both outcomes share the
    // unlock below.
    if (check_chain(context, *heap, nullptr, nullptr, counts)) {
        summarise(result, "block heap sound: %u blocks, %u in use", counts.blocks, counts.in_use);
    }
    mem_unlock(heap);
    return result;
}

// The slot number is tested before the lock is taken and before it indexes the registry. The
// return value of the slot check can be dropped because the verdict is in the result; client
// totals are left to heap_check_device().
heap_check_result heap_check_slot(uint32_t slot) {
    heap_check_result result;
    if (slot >= heap_slots) {
        check_context context = begin_check(result, "slot %u", slot);
        fail(context, 0, "no such slot (the registry has %u)", heap_slots);
        return result;
    }
    zik_task_lock();
    chain_counts counts{};
    check_slot_locked(result, slot, nullptr, counts);
    zik_task_free();
    return result;
}

// Holds the task lock across all steps, so that slots, client totals and in-flight records are
// compared as of one moment. Each step runs only while `sound` holds, which keeps the first
// message from being overwritten.
heap_check_result heap_check_device() {
    heap_check_result result;
    check_context context = begin_check(result, "registry");
    zik_task_lock();
    const shared_state& s = state();
    holdings held{};
    uint32_t heaps = 0;
    bool sound = true;
    for (uint32_t index = 0; sound && index < heap_slots; ++index) {
        // `heaps` counts the slots in use so far and equals the index while there is no gap. With
        // slots 0 and 1 in use and slot 2 free, a heap in slot 3 meets a count of 2, which is also
        // the number of the free slot.
        if (s.registry[index].size != 0 && heaps != index) {
            sound = fail(context, 0, "slot %u is in use behind free slot %u", index, heaps);
            break;
        }
        chain_counts counts{};
        // Starts the result afresh for each slot, which is harmless because the loop ends at the
        // first failure. `context` keeps its own name, so later violations are again reported
        // under "registry".
        sound = check_slot_locked(result, index, &held, counts);
        if (s.registry[index].size != 0) heaps += 1;
    }
    // Slots in use have no gaps by now, so the first `heaps` slots are all of them, and each pair
    // is compared once.
    for (uint32_t i = 0; sound && i < heaps; ++i) {
        for (uint32_t j = i + 1; sound && j < heaps; ++j) {
            const heap_entry& a = s.registry[i];
            const heap_entry& b = s.registry[j];
            // The end address is exclusive: heaps at 0x1000 to 0x2000 and 0x2000 to 0x3000 touch
            // without overlapping.
            if (a.start < b.end && b.start < a.end) {
                sound = fail(context, 0, "slots %u and %u overlap", i, j);
            }
        }
    }
    // Has to follow the loop over the slots, since a client's buffers may be spread over several
    // heaps. A client that holds nothing must have a total of 0.
    for (uint32_t id = 0; sound && id < client_ids; ++id) {
        if (s.id_total[id] != held.by_id[id]) {
            sound = fail(context, 0, "client %u: id_total 0x%x, but its live buffers hold 0x%x", id,
                         s.id_total[id], held.by_id[id]);
        } else if (s.id_max[id] < s.id_total[id]) {
            sound = fail(context, 0, "client %u: id_max 0x%x below id_total 0x%x", id, s.id_max[id],
                         s.id_total[id]);
        }
    }
    // Outside an operation, a record of one in flight was left by a holder that died in it.
    const in_flight_operation& flight = s.in_flight;
    // Comes after the heaps and totals, so damage that an interrupted operation left in them is
    // reported in preference to the bare fact that it was interrupted.
    if (sound && flight.kind != in_flight_none) {
        sound = fail(context, 0,
                     "%s of 0x%x bytes for client %u in slot %u (block 0x%x) left in flight by "
                     "its holder",
                     flight.kind == in_flight_allocation ? "allocation"
                     : flight.kind == in_flight_release  ? "release"
                                                         : "operation",
                     flight.size, flight.id, flight.slot, flight.block);
    }
    if (sound && s.reshape.kind != reshape_none) {
        sound = fail(context, 0, "reshaping %u of the memory plan left in flight by its holder",
                     s.reshape.kind);
    }
    zik_task_free();
    // Replaces the summary of the last slot checked, which is still in the message at this point.
    if (sound) summarise(result, "device sound: %u heaps", heaps);
    return result;
}
