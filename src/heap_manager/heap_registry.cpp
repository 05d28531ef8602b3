#include "heap_manager/heap_registry.h"

#include <cstring>

#include "address.h"
#include "heap_manager/decision_record.h"
#include "heap_manager/diagnostics.h"
#include "heap_manager/heap_repair.h"
#include "heap_manager/in_flight.h"
#include "platform/memory_map.h"
#include "platform/test_points.h"
#include "platform/platform.h"

// The registry walks and counter updates run under the task lock (it nests), so that no walk
// sees a slot that another thread is filling or moving, and no two threads interleave their
// read-modify-write of a total. The one exception is a region's call out of the library, which
// runs between two holds of the lock (finish_claimed).

namespace {

// The tag this file's calls leave in the block headers, worked out once at compile time.
constexpr uint16_t source_tag = source_file_tag(__FILE_NAME__);
static_assert(source_tag == frame_source_tag, "the live-buffer test expects this file's tag");

heap_entry& slot(uint32_t index) { return state().registry[index]; }

void zero_slot(heap_entry& entry) { std::memset(&entry, 0, sizeof entry); }

void add_to_total(uint32_t id, uint32_t size) {
    shared_state& s = state();
    s.id_total[id] += size;
    if (s.id_total[id] > s.id_max[id]) s.id_max[id] = s.id_total[id];
}

// A release the library refuses: counted like an address in no heap, and nothing else changes.
void note_bad_release(uint32_t address, decision_kind kind = decision_release_bad,
                      decision_fields words = {}) {
    shared_state& s = state();
    s.failures.bad_free_count += 1;
    s.failures.last_fail_addr = address;
    snapshot_heaps();
    words.address = address;
    decide(kind, words);
}

// The release of a frame released before, whose in-use flag was written back since: refused,
// and its block, which nobody holds and whose release was counted, free again.
void refuse_rearmed_frame(heap_entry& entry, uint32_t index, uint32_t address, uint32_t block) {
    const auto* frame = addr_ptr<const alloc_header>(block + block_header_bytes);
    mem_free_again_under_lock(&entry.heap, block);
    note_bad_release(address, decision_release_rearmed,
                     {.id = frame->id, .slot = index, .size = frame->size});
}

// A frame that failed on bytes that decide nothing may have lost more than those: a client that
// wrote over the marker in front of its bytes may have gone on over the id and the size, and a
// size that moved the trailer makes it read as trampled; the check value covers neither. Such a
// release goes through only when the totals agree with the frame: counted by what its frame
// says, the client's live buffers hold exactly its total (no more than it, where a broken chain
// hides blocks).
bool damaged_frame_agrees_with_totals(const alloc_header* header) {
    uint32_t held[client_ids] = {};
    const bool whole = count_client_holdings(held);
    const uint32_t total = state().id_total[header->id];
    return whole ? held[header->id] == total : held[header->id] <= total;
}

// What a damaged frame lost, as the decision whose debug line names it.
decision_kind damage_decision(uint32_t damage) {
    if ((damage & frame_damage_trailer) != 0) return decision_release_trailer_damaged;
    if (damage == (frame_damage_marker | frame_damage_tag)) return decision_release_marker_and_tag_damaged;
    return (damage & frame_damage_marker) != 0 ? decision_release_marker_damaged : decision_release_tag_damaged;
}

void dump_registry() {
    for (uint32_t index = 0; index < heap_slots; ++index) {
        const heap_entry& entry = slot(index);
        decide(decision_registry_dump_entry, {.slot = index, .address = entry.start,
                                              .size = entry.size, .extra = {entry.attr}});
        decide(decision_registry_dump_heap,
               {.slot = index, .address = entry.heap.start_block, .size = entry.heap.total_bytes,
                .extra = {entry.heap.block_count, entry.heap.max_used}});
    }
}

// Sets up a general heap in `entry`: the block heap over its area and the spacer block that
// puts every later buffer on a 1 KB boundary. -1 when the area cannot hold the spacer.
int32_t init_general_heap(heap_entry& entry) {
    const uint32_t aligned_start = (entry.start + (block_granularity - 1)) & ~(block_granularity - 1);
    if (aligned_start < entry.start || aligned_start > entry.end ||
        entry.end - aligned_start < spacer_block_size) {
        return -1;
    }
    mem_heap_init(&entry.heap, entry.start, entry.size);
    block_index_attach_fresh(&entry.heap);
    const uint32_t spacer = mem_malloc_tagged(&entry.heap, spacer_request, source_tag, __LINE__);
    if (spacer == 0) {
        block_index_detach(&entry.heap);
        return -1;
    }
    entry.spacer = spacer;
    auto* header = addr_ptr<alloc_header>(spacer);
    header->marker = alloc_marker;
    header->size = 0;
    *addr_ptr<uint32_t>(spacer + sizeof(alloc_header)) = alloc_magic;
    return 0;
}

uint32_t alloc_from_general(heap_entry& entry, uint32_t index, uint32_t size, uint32_t id,
                            uint32_t size_adj) {
    in_flight_begin(in_flight_allocation, index, 0, size, id);
    const uint32_t header_address =
        mem_malloc_under_lock(&entry.heap, size_adj, source_tag, __LINE__, in_flight_block_note());
    if (header_address == 0) {
        in_flight_end();
        decide(decision_alloc_heap_full, {.id = id, .slot = index, .size = size_adj});
        return 0;
    }
    test_point(test_point_id::alloc_frame);
    auto* header = addr_ptr<alloc_header>(header_address);
    header->marker = alloc_marker;
    header->size = size;
    header->id = static_cast<uint16_t>(id);
    const uint32_t buffer = header_address + sizeof(alloc_header);
    if (buffer % buffer_alignment != 0) {
        decide(decision_alloc_unaligned, {.id = id, .slot = index, .address = buffer, .size = size});
    }
    auto* trailer = addr_ptr<alloc_trailer>(trailer_address(buffer, size));
    trailer->magic = alloc_magic;
    test_point(test_point_id::alloc_check);
    trailer->check = block_check_value(block_at(header_address - sizeof(block_header)));
    test_point(test_point_id::alloc_total);
    add_to_total(id, size);
    decide(decision_alloc_served,
           {.id = id, .slot = index, .address = buffer, .size = size,
            .extra = {block_at(header_address - sizeof(block_header))->size, entry.heap.used_bytes,
                      state().id_total[id]}});
    test_point(test_point_id::alloc_return);
    in_flight_end();
    return buffer;
}

// An exclusive heap claimed its region for a step that calls out of the library. The step runs
// without the task lock, so that a slow or stuck callee holds up nobody else; the claim keeps
// the region from everyone else meanwhile, and the outcome is published under the lock again.
uint32_t finish_claimed(const heap_func& func, uint32_t size) {
    zik_task_free();
    const uint32_t outcome = func.claimed_step();
    heap_manager_lock();
    return func.publish_claimed(outcome, size);
}

uint32_t alloc_from_exclusive(const heap_func& func, uint32_t& index, uint32_t size, uint32_t id,
                              uint32_t attr) {
    uint32_t address = func.malloc(size, id, attr);
    if (address == heap_malloc_claimed) {
        const uint32_t start = slot(index).start;
        address = finish_claimed(func, size);
        // Slots may have moved meanwhile: the walk goes on behind this heap, wherever it is now.
        const int32_t now = containing_heap(start);
        if (now >= 0) index = static_cast<uint32_t>(now);
    }
    if (address != 0) {
        add_to_total(id, size);
        decide(decision_alloc_served_exclusive,
               {.id = id, .slot = index, .address = address, .size = size,
                .extra = {0, size, state().id_total[id]}});
        return address;
    }
    decide(decision_alloc_exclusive_refused, {.id = id, .slot = index, .size = size});
    if (id == 3) dump_registry();
    return 0;
}

uint32_t alloc_locked(uint32_t size, uint32_t id) {
    shared_state& s = state();
    if (s.switches.snap_on_alloc != 0) snapshot_heaps();
    uint32_t attr32 = 0;
    if (id >= client_ids || id_to_attr(id, &attr32) != 0) {
        decide(decision_alloc_bad_id, {.id = id, .size = size});
        return 0;
    }
    const uint32_t attr = attr32 & 0xFFFF;
    const uint32_t size_adj = block_request_size(size);

    for (uint32_t index = 0; index < heap_slots; ++index) {
        heap_entry& entry = slot(index);
        if ((entry.attr & attr) != attr || entry.size == 0) continue;
        const heap_func& func = heap_func_for(entry.func);
        const uint32_t address = func.malloc != nullptr
                                     ? alloc_from_exclusive(func, index, size, id, attr)
                                     : alloc_from_general(entry, index, size, id, size_adj);
        if (address != 0) return address;
    }

    s.failures.alloc_fail_count += 1;
    s.failures.last_fail_size = size;
    s.failures.last_fail_addr = 0;
    s.failures.last_fail_id = id;
    snapshot_heaps();
    decide(decision_alloc_refused, {.id = id, .size = size});
    return 0;
}

void release_locked(uint32_t address) {
    shared_state& s = state();
    if (s.switches.snap_on_free != 0) snapshot_heaps();
    if (address == 0) {
        s.failures.null_free_count += 1;
        decide(decision_release_null, {});
        return;
    }
    const int32_t index = containing_heap(address);
    if (index < 0) {
        note_bad_release(address);
        return;
    }
    heap_entry& entry = slot(static_cast<uint32_t>(index));
    const heap_func& func = heap_func_for(entry.func);
    if (func.free != nullptr) {
        id_size_pair pair{};
        const int32_t answer = func.free(address, &pair, static_cast<uint32_t>(index));
        if (answer != 0 && answer != heap_free_claimed) {
            decide(decision_release_exclusive_refused,
                   {.slot = static_cast<uint32_t>(index), .address = address,
                    .result = static_cast<uint32_t>(answer)});
            return;
        }
        if (pair.id < client_ids) s.id_total[pair.id] -= pair.size;
        decide(decision_release,
               {.id = pair.id, .slot = static_cast<uint32_t>(index), .address = address,
                .size = pair.size,
                .extra = {0, 0, pair.id < client_ids ? s.id_total[pair.id] : 0}});
        if (answer == heap_free_claimed) finish_claimed(func, 0);
        return;
    }
    // The block heap ignores releases in interrupt context; the totals must then stay too.
    if (entry.heap.lock_fn != mem_lock_none && zik_is_in_irq_mode() != 0) {
        decide(decision_release_in_interrupt, {.slot = static_cast<uint32_t>(index), .address = address});
        return;
    }
    frame_reading reading{};
    const alloc_header* header = live_buffer(&entry, address, &reading);
    // The check value covers the block header, not the alloc_header: a header whose id or size
    // was overwritten can still look live. It must never take a client's total below zero.
    if (header == nullptr) {
        const uint32_t rearmed = rearmed_block(&entry, address);
        if (rearmed != 0) {
            refuse_rearmed_frame(entry, static_cast<uint32_t>(index), address, rearmed);
        } else {
            note_bad_release(address);
        }
        return;
    }
    if (s.id_total[header->id] < header->size ||
        (reading.damage != frame_damage_none && !damaged_frame_agrees_with_totals(header))) {
        note_bad_release(address);
        return;
    }
    if (reading.damage != frame_damage_none) {
        decide(damage_decision(reading.damage), {.id = header->id, .slot = static_cast<uint32_t>(index),
                                                 .address = address, .size = header->size});
    }
    const uint32_t id = header->id;
    const uint32_t size = header->size;
    const uint32_t block_size = block_at(address - buffer_offset)->size;
    in_flight_begin(in_flight_release, static_cast<uint32_t>(index), address - buffer_offset, size, id);
    s.id_total[id] -= size;
    test_point(test_point_id::release_total);
    mem_free_under_lock(&entry.heap, address - sizeof(alloc_header), source_tag, frame_release_line);
    test_point(test_point_id::release_frame);
    // A released frame must not read as live again: not as a stale address released twice, not
    // with its in-use flag written back, and not in a block that a holder who died took again
    // before it wrote a frame of its own.
    disarm_frame(address, reading.armed_check);
    decide(decision_release, {.id = id, .slot = static_cast<uint32_t>(index), .address = address,
                              .size = size, .extra = {block_size, entry.heap.used_bytes, s.id_total[id]}});
    in_flight_end();
    if (s.switches.snap_after_free != 0) snapshot_heaps();
}

}  // namespace

// The line that release_locked hands the block heap: this one, below the release itself.
const uint16_t frame_release_line = __LINE__;

void heap_state_reset() {
    shared_state& s = state();
    std::memset(s.registry, 0, sizeof s.registry);
    block_index_forget_all();
    s.failures = failure_record{};
    s.switches = debug_switches{};
    std::memset(s.id_total, 0, sizeof s.id_total);
    std::memset(s.id_max, 0, sizeof s.id_max);
    std::memset(&s.snapshot, 0, sizeof s.snapshot);
    std::memset(s.plan, 0, sizeof s.plan);
    s.imem = imem_switch{};
    s.in_flight = in_flight_operation{};
    s.reshape.kind = reshape_none;
}

uint32_t select_heap_func(uint32_t start, uint32_t attr) {
    if (attr == 64) return heap_func_graphics;
    if (attr == 2) return heap_func_carve;
    if (attr == 512 && start == imem_base) return heap_func_imem;
    return heap_func_none;
}

int32_t heap_register(uint32_t start, uint32_t size, uint32_t attr) {
    // A range that wraps past 4 GiB could never contain an address; refuse it like size 0.
    if (size == 0 || (attr & ~uint32_t{0xFFFF}) != 0 || start + size < start) return -1;
    heap_manager_lock();
    uint32_t index = 0;
    while (index < heap_slots && slot(index).size != 0) ++index;
    if (index == heap_slots) {
        zik_task_free();
        return -1;
    }
    heap_entry& entry = slot(index);
    entry.attr = attr & 0xFFFF;
    entry.size = size;
    entry.start = start;
    entry.end = start + size;
    entry.func = select_heap_func(start, attr);

    const heap_func& func = heap_func_for(entry.func);
    int32_t result = func.init != nullptr ? func.init(start, size, attr) : init_general_heap(entry);
    if (result != 0) zero_slot(entry);

    const shared_state& s = state();
    if (index == 0) {
        decide(decision_heap_banks, {.address = s.heap1_base, .size = s.heap1_size,
                                     .extra = {s.heap2_base, s.heap2_size}});
    }
    decide(decision_heap_init, {.slot = index, .address = entry.start, .size = entry.size,
                                .result = static_cast<uint32_t>(result), .extra = {entry.attr}});
    zik_task_free();
    return result;
}

int32_t containing_heap(uint32_t address) {
    for (uint32_t index = 0; index < heap_slots; ++index) {
        const heap_entry& entry = slot(index);
        if (entry.start <= address && address < entry.end) return static_cast<int32_t>(index);
    }
    return -1;
}

int32_t id_to_attr(uint32_t id, uint32_t* attr) {
    for (const id_attr_pair& pair : state().id_attr_table) {
        if (pair.id != id) continue;
        *attr = pair.attr;
        if (pair.attr == 2 && exclusive_heaps.carve_prepare() != 0) return -1;
        return 0;
    }
    return -1;
}

uint32_t alloc_by_id(uint32_t size, uint32_t id) {
    heap_manager_lock();
    const uint32_t address = alloc_locked(size, id);
    zik_task_free();
    return address;
}

void release_ptr(uint32_t address) {
    heap_manager_lock();
    release_locked(address);
    zik_task_free();
}

void report_id_totals(uint32_t id) {
    if (id != report_id) return;
    // Under the lock, so that the report is one moment of the device and goes into the record.
    heap_manager_lock();
    const shared_state& s = state();
    for (uint32_t client = 0; client < client_ids; ++client) {
        decide(decision_report_totals,
               {.id = client, .size = s.id_total[client], .extra = {s.id_max[client]}});
    }
    zik_task_free();
}
