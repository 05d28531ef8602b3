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
// (decision_kinds.h: decision_texts); releases, which print nothing, get words of the record's
// own, marked as such. This file is the layout; the writer and readers are in
// decision_record.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "heap_manager/decision_kinds.h"


// About two and a half minutes of a busy device (some 50 decisions a second) in 512 KiB; a power
// of two, so that the slot of an event is a mask of its sequence number.
inline constexpr uint32_t decision_ring_events = 8192;
// 2: the check word of two folds (decision_check), and the kind release_rearmed.
inline constexpr uint32_t decision_record_version = 2;

// What an event carries besides its kind. Which words a kind's text shows, and in which order,
// decision_texts says; the others are still filled where the decision knows them (the trace
// uses them). In the order of decision_word.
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
inline constexpr uint32_t decision_words = decision_word_count;
static_assert(sizeof(decision_fields) == 4 * decision_words);
static_assert(offsetof(decision_fields, result) == 4 * word_result &&
              offsetof(decision_fields, extra) == 4 * word_extra0);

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
