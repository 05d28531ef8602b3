// The writer and the readers of the record of decisions (decision_ring.h), and the text of each
// kind of decision.
#pragma once

#include <cstdint>

#include "heap_manager/decision_ring.h"
#include "platform/platform.h"

// Where the words of an event's text come from.
enum decision_source : uint8_t {
    text_printed,         // the library's debug line, printed by decide()
    text_printed_apart,   // the library's debug line, printed where the decision is made
    text_own,             // words of the record's own: the library prints nothing
};

// What the trace makes of an event.
enum decision_class : uint8_t {
    class_note,
    class_allocation,     // a buffer lent: id, slot, address, size and the extra words
    class_release,        // a buffer given back: the same
    class_refusal,
    class_bad_release,
    class_recovery,
    class_repair,
};

struct decision_text {
    const wide_char* format;  // with the conventions of os_debug_print
    uint8_t arguments[5];     // indexes into decision_fields as words, in the order of `format`
    uint8_t argument_count;
    decision_source source;
    decision_class klass;
};
extern const decision_text decision_texts[decision_kinds];

// Index of each word of decision_fields, for decision_text::arguments.
enum decision_word : uint8_t {
    word_id, word_slot, word_address, word_size, word_result, word_extra0, word_extra1, word_extra2,
};

// The check word of an event: over its sequence number, stamp, kind and fields.
uint32_t decision_check(const decision_event& event);

// Records `kind` in the ring of this process's shared state block and, for a kind whose text the
// library prints, prints its debug line. The caller holds the task lock.
void decide(decision_kind kind, const decision_fields& fields);

// decide() for a caller that does not hold the task lock: takes it around the record.
void decide_unlocked(decision_kind kind, const decision_fields& fields);

// A reader's copy of event `seq` of `ring` (made in any process, with or without the task lock):
// true when the copy is whole; false when the slot holds another event, is being written, or
// does not pass its check.
bool read_decision(const decision_ring& ring, uint64_t seq, decision_event* copy);

// The text of `event`'s kind with its words, as the library prints it (the record's own words
// for a release). `file_name` is the source file that a fatal report names (its source tag is
// the event's address). Returns the number of characters written, the NUL not counted.
uint32_t decision_line(const decision_event& event, const char* file_name, wide_char* line,
                       uint32_t capacity);
