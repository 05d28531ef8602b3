// The record of the library's decisions: a ring of fixed-size events at the end of the shared
// state block, written whether debug output is on or off, so that every process and an outside
// tool can read afterwards what led to a failure, also after the client that made it died.
//
// Each event is written by the holder of the task lock, inside the decision it records, so the
// ring needs no lock of its own. A writer first clears the event's sequence number, then writes
// the other words and a check word over them, and last stores the new sequence number: a
// reader that finds a sequence number other than the one it expects, or a check word that does
// not match, skips the event as torn or damaged and counts it. The ring's pages are zero in the
// library's image and cost nothing until written.
//
// Every decision that prints a debug line records one event whose words give that line again
// (decision_record.h: decision_texts); releases, which print nothing, get words of the record's
// own, marked as such. This file is the layout alone; the writer and readers are in
// decision_record.h.
#pragma once

#include <cstddef>
#include <cstdint>


// About two and a half minutes of a busy device (some 50 decisions a second) in 512 KiB; a power
// of two, so that the slot of an event is a mask of its sequence number.
inline constexpr uint32_t decision_ring_events = 8192;
inline constexpr uint32_t decision_record_version = 1;

// What an event carries besides its kind. Which words a kind's text shows, and in which order,
// decision_texts says; the others are still filled where the decision knows them (the trace
// uses them).
struct decision_fields {
    uint32_t id = 0;       // client id
    uint32_t slot = 0;     // registry slot of the heap
    uint32_t address = 0;
    uint32_t size = 0;
    uint32_t result = 0;
    // Allocations and releases: the block's size in a general heap, the heap's bytes in use
    // after the decision, the client's total after it. Other kinds: further words of their line.
    uint32_t extra[3] = {};
};
inline constexpr uint32_t decision_words = 8;
static_assert(sizeof(decision_fields) == 4 * decision_words);

struct decision_event {
    uint64_t seq;           // 1 for the first event of the device; 0 while being written
    uint64_t microseconds;  // time of day (os_stamp)
    uint32_t process;
    uint32_t thread;
    uint32_t kind;          // decision_kind
    decision_fields fields;
    uint32_t check;         // decision_check over every other word
};
static_assert(sizeof(decision_event) == 64);
static_assert(offsetof(decision_event, fields) == 28);
static_assert(offsetof(decision_event, check) == 60);

struct decision_ring {
    uint32_t version;     // decision_record_version once the first event is written
    uint32_t capacity;    // decision_ring_events once the first event is written
    uint64_t written;     // events written since the device was made: the last one's seq
    decision_event events[decision_ring_events];
};
static_assert(offsetof(decision_ring, events) == 16);
static_assert(sizeof(decision_ring) == 16 + 64 * decision_ring_events);

// The kinds of decision, in the order of decision_texts.
enum decision_kind : uint32_t {
    decision_none = 0,
    // allocation (heap_registry)
    decision_alloc_served,          // general heap: id size slot address
    decision_alloc_heap_full,       // id size_adj slot
    decision_alloc_unaligned,       // id size slot address
    decision_alloc_served_exclusive,  // id size address
    decision_alloc_exclusive_refused,  // id size slot
    decision_alloc_bad_id,          // id
    decision_alloc_refused,         // id (size)
    decision_registry_dump_entry,   // slot attr size start
    decision_registry_dump_heap,    // start_block total_bytes blocks max_used
    // release (heap_registry): the record's own words
    decision_release,               // id size slot address
    decision_release_null,
    decision_release_bad,           // address
    decision_release_exclusive_refused,  // slot address result
    decision_release_in_interrupt,  // slot address
    decision_release_trailer_damaged,  // id size slot address (frame damaged, released all the same)
    decision_release_marker_damaged,
    decision_release_tag_damaged,
    decision_release_marker_and_tag_damaged,
    // registration (heap_registry)
    decision_heap_banks,            // HEAP1 base size, HEAP2 base size
    decision_heap_init,             // slot attr size start, result
    decision_report_totals,         // id total max
    // the graphics heap
    decision_graphics_busy,         // id used_bytes
    decision_graphics_too_big,      // id size
    decision_graphics_lent,         // id base
    decision_graphics_grow_failed,  // id
    decision_graphics_returned,     // id
    // the internal memory
    decision_imem_taken_over_switching_on,
    decision_imem_taken_over_switching_off,
    // start-up and the fatal report
    decision_boot_failed,
    decision_fatal_printed,         // source tag in address, line in size: no error device
    decision_fatal_sent,            // the same, handed to the error device
    // the task lock and the repair after a dead holder
    decision_lock_recovered,
    decision_repair_begin,
    decision_repair_chain_broken,   // slot address
    decision_repair_block_without_frame,  // slot address
    decision_repair_last_flags,     // slot count
    decision_repair_block_count,    // slot now was
    decision_repair_used_bytes,     // slot now was
    decision_repair_rover,          // slot now was
    decision_repair_total,          // id now was
    decision_repair_done,
    decision_in_flight_unknown,     // kind slot
    decision_in_flight_nothing_taken,  // slot id
    decision_in_flight_not_in_chain,   // slot block
    decision_in_flight_alloc_undone,   // slot id block
    decision_in_flight_release_finished,  // slot id block
    decision_graphics_shrunk_back,
    decision_graphics_growth_undone,
    decision_graphics_left_grown,
    decision_graphics_records_set,  // size
    decision_carve_activation_finished,
    decision_carve_activation_undone,
    decision_carve_release_finished,  // size
    decision_heap1_record_set,      // now was
    decision_graphics_release_left_lent,
    decision_carve_release_not_finished,  // size
    decision_imem_loan_undone,      // size
    decision_release_rearmed,       // id size slot address (refused, the block free again)
    decision_kinds,
};

