// The writer and the readers of the record of decisions (decision_ring.h); what each kind of
// decision means is in decision_kinds.h.
#pragma once

#include <cstdint>

#include "heap_manager/decision_ring.h"
#include "platform/platform.h"

// The check word of an event: over its sequence number, stamp, kind and fields.
uint32_t decision_check(const decision_event& event);

// A call of the library begins under the task lock: its events share one time stamp, taken
// now. Every call that decides begins so (heap_manager_lock, decide_unlocked).
void decision_call_begins();

// Records `kind` in the ring of this process's shared state block and, for a kind whose text the
// library prints, prints its debug line. The caller holds the task lock.
void decide(decision_kind kind, const decision_fields& fields);

// decide() for a caller that does not hold the task lock, as a call of its own: takes the lock
// around the record.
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
