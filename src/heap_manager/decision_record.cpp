/*
 * Keeps a ring of numbered events in the state that processes share, and turns events back into
 * text through the table decision_texts. decide stores an event and, where the table says so,
 * prints its debug line; it expects one writer at a time, and decide_unlocked provides that by
 * taking the task lock around it. Readers take no lock: read_decision copies a slot and accepts it
 * only if the slot's number held still and the check matches. decision_line then formats such a
 * copy with the same table and the same word indexes as the debug line.
 */
#include "heap_manager/decision_record.h"

#include <bit>

#include "heap_manager/shared_state.h"
#include "platform/test_points.h"

namespace {

// Short names that let a table row list its words in the order its format shows them. For example
// {id, size, slot, address} selects words 0, 3, 1 and 2 of decision_fields.
constexpr uint8_t id = word_id, slot = word_slot, address = word_address, size = word_size,
                  result = word_result, extra0 = word_extra0, extra1 = word_extra1;

}  // namespace

// The library's lines, byte for byte as they have always been printed; the record's own words
// start with "[ORVI_RECORD]", which the library never prints.
const decision_text decision_texts[decision_kinds] = {
    {u"", {}, 0, text_own, class_note},
    {u"[ORVI_DEBUG] id=%d, size=0x%x, heap_index=%d, mem_malloc return=0x%x.\r\n",
     {id, size, slot, address}, 4, text_printed, class_allocation},
    {u"[ORVI_DEBUG] id=%d, size_adj=0x%x, heap_index=%d, mem_malloc fail, try next heap.\r\n",
     {id, size, slot}, 3, text_printed, class_note},
    {u"[ORVI_DEBUG] id=%d, size=0x%x, heap_index=%d, Non aligned orvi allocation addr=0x%x.\r\n",
     {id, size, slot, address}, 4, text_printed, class_note},
    {u"[ORVI_DEBUG] id=%d, size=0x%x, h->func.malloc return adr=0x%x.\r\n", {id, size, address}, 3,
     text_printed, class_allocation},
    {u"[ORVI_DEBUG] id=%d, size=0x%x, heap_index=%d, allocation fail, try next heap.\r\n",
     {id, size, slot}, 3, text_printed, class_note},
    {u"[ORVI_DEBUG] id=%d, id invalid or can not find attribute\r\n", {id}, 1, text_printed,
     class_refusal},
    {u"[ORVI_DEBUG] id=%d, did not find a heap that matched this id.\r\n", {id}, 1, text_printed,
     class_refusal},
    {u"[ORVI_DEBUG] HEAP heap_index=%d, attr=0x%x, size=0x%x, start=0x%x\r\n",
     {slot, extra0, size, address}, 4, text_printed, class_note},
    {u"[ORVI_DEBUG] HEAP mem_heap base=0x%x, size=0x%x, blocks=%d, used=0x%x\r\n",
     {address, size, extra0, extra1}, 4, text_printed, class_note},
    {u"[ORVI_RECORD] id=%d, size=0x%x, heap_index=%d, free addr=0x%x, released.\r\n",
     {id, size, slot, address}, 4, text_own, class_release},
    {u"[ORVI_RECORD] free of address 0, counted.\r\n", {}, 0, text_own, class_note},
    {u"[ORVI_RECORD] free addr=0x%x is no live buffer of any heap, counted as a bad release.\r\n",
     {address}, 1, text_own, class_bad_release},
    {u"[ORVI_RECORD] heap_index=%d, free addr=0x%x refused by the exclusive heap (%d).\r\n",
     {slot, address, result}, 3, text_own, class_bad_release},
    {u"[ORVI_RECORD] heap_index=%d, free addr=0x%x in interrupt context, ignored.\r\n",
     {slot, address}, 2, text_own, class_note},
    {u"[ORVI_DEBUG] id=%d, size=0x%x, heap_index=%d, free addr=0x%x, trailer overwritten, "
     u"released.\r\n",
     {id, size, slot, address}, 4, text_printed, class_bad_release},
    {u"[ORVI_DEBUG] id=%d, size=0x%x, heap_index=%d, free addr=0x%x, marker overwritten, "
     u"released.\r\n",
     {id, size, slot, address}, 4, text_printed, class_bad_release},
    {u"[ORVI_DEBUG] id=%d, size=0x%x, heap_index=%d, free addr=0x%x, source tag overwritten, "
     u"released.\r\n",
     {id, size, slot, address}, 4, text_printed, class_bad_release},
    {u"[ORVI_DEBUG] id=%d, size=0x%x, heap_index=%d, free addr=0x%x, marker and source tag "
     u"overwritten, released.\r\n",
     {id, size, slot, address}, 4, text_printed, class_bad_release},
    {u"[ORVI_DEBUG] HEAP1 base=0x%x, size=0x%x, HEAP2 base=0x%x, size=0x%x\r\n",
     {address, size, extra0, extra1}, 4, text_printed, class_note},
    {u"[ORVI_DEBUG] HEAP INIT heap_index=%d, attr=0x%x, size=0x%x,  start=0x%x\r\n",
     {slot, extra0, size, address}, 4, text_printed, class_note},
    {u"[ORVI_ID] %d  Total 0X%x Max 0X%x \r\n", {id, size, extra0}, 3, text_printed, class_note},
    {u"[ORVI_DEBUG] id=%d, heap->used_bytes is not zero %d\r\n", {id, size}, 2, text_printed,
     class_note},
    {u"[ORVI_DEBUG] id=%d, %d size < zero or size > SCL_MM_HEAP2_GRAPHICS_MAX_SIZE\r\n", {id, size},
     2, text_printed, class_note},
    {u"[ORVI_DEBUG] id=%d, size <= heap->size return heap->base 0x%x\r\n", {id, address}, 2,
     text_printed, class_note},
    {u"[ORVI_DEBUG] id=%d, ORVI could not resize EBI1 graphics heap to max\r\n", {id}, 1,
     text_printed, class_note},
    {u"[ORVI_DEBUG] id=%d, return result\r\n", {id}, 1, text_printed, class_note},
    {u"[ORVI_DEBUG] HEAP repair internal memory left switching on by a dead client, taken over\r\n",
     {}, 0, text_printed, class_repair},
    {u"[ORVI_DEBUG] HEAP repair internal memory left switching off by a dead client, taken over\r\n",
     {}, 0, text_printed, class_repair},
    {u"[ORVI_DEBUG] orvi_boot_init() is fail./r/n", {}, 0, text_printed, class_refusal},
    {u"[ORVI_DEBUG] ERR_FATAL: %hs line %d\r\n", {address, size}, 2, text_printed_apart,
     class_refusal},
    {u"[ORVI_RECORD] ERR_FATAL: %hs line %d, sent to the error device.\r\n", {address, size}, 2,
     text_own, class_refusal},
    {u"[ORVI_DEBUG] task lock recovered from a dead holder\r\n", {}, 0, text_printed_apart,
     class_recovery},
    {u"[ORVI_DEBUG] HEAP repair after a dead task lock holder\r\n", {}, 0, text_printed,
     class_repair},
    {u"[ORVI_DEBUG] HEAP repair heap_index=%d, block chain broken at 0x%x, left as it is\r\n",
     {slot, address}, 2, text_printed, class_repair},
    {u"[ORVI_DEBUG] HEAP repair heap_index=%d, block 0x%x in use without a live frame, left in "
     u"use\r\n",
     {slot, address}, 2, text_printed, class_repair},
    {u"[ORVI_DEBUG] HEAP repair heap_index=%d, last_flag set right on %d blocks\r\n", {slot, size},
     2, text_printed, class_repair},
    {u"[ORVI_DEBUG] HEAP repair heap_index=%d, block_count=%d, was %d\r\n", {slot, size, result}, 3,
     text_printed, class_repair},
    {u"[ORVI_DEBUG] HEAP repair heap_index=%d, used_bytes=0x%x, was 0x%x\r\n", {slot, size, result},
     3, text_printed, class_repair},
    {u"[ORVI_DEBUG] HEAP repair heap_index=%d, rover=0x%x, was 0x%x\r\n", {slot, address, result},
     3, text_printed, class_repair},
    {u"[ORVI_DEBUG] HEAP repair id=%d, total=0x%x, was 0x%x\r\n", {id, size, result}, 3,
     text_printed, class_repair},
    {u"[ORVI_DEBUG] HEAP repair done\r\n", {}, 0, text_printed, class_repair},
    {u"[ORVI_DEBUG] HEAP repair operation in flight kind=%d, heap_index=%d is no change of a "
     u"general heap, left as it is\r\n",
     {result, slot}, 2, text_printed, class_repair},
    {u"[ORVI_DEBUG] HEAP repair heap_index=%d, allocation for id=%d undone, no block taken\r\n",
     {slot, id}, 2, text_printed, class_repair},
    {u"[ORVI_DEBUG] HEAP repair heap_index=%d, block 0x%x of the operation in flight is no block "
     u"of the chain, left as it is\r\n",
     {slot, address}, 2, text_printed, class_repair},
    {u"[ORVI_DEBUG] HEAP repair heap_index=%d, allocation for id=%d undone, block 0x%x free\r\n",
     {slot, id, address}, 3, text_printed, class_repair},
    {u"[ORVI_DEBUG] HEAP repair heap_index=%d, release for id=%d finished, block 0x%x free\r\n",
     {slot, id, address}, 3, text_printed, class_repair},
    {u"[ORVI_DEBUG] HEAP repair graphics heap shrunk back, its release finished\r\n", {}, 0,
     text_printed, class_repair},
    {u"[ORVI_DEBUG] HEAP repair graphics heap growth undone, 4 MB heap registered again\r\n", {}, 0,
     text_printed, class_repair},
    {u"[ORVI_DEBUG] HEAP repair graphics heap left grown, no slot for the 4 MB heap\r\n", {}, 0,
     text_printed, class_repair},
    {u"[ORVI_DEBUG] HEAP repair graphics heap records set to 0x%x\r\n", {size}, 1, text_printed,
     class_repair},
    {u"[ORVI_DEBUG] HEAP repair carve-out activation finished\r\n", {}, 0, text_printed,
     class_repair},
    {u"[ORVI_DEBUG] HEAP repair carve-out activation undone\r\n", {}, 0, text_printed,
     class_repair},
    {u"[ORVI_DEBUG] HEAP repair carve-out release finished, HEAP1 heap 0x%x again\r\n", {size}, 1,
     text_printed, class_repair},
    {u"[ORVI_DEBUG] HEAP repair HEAP1 heap record set to 0x%x, was 0x%x\r\n", {size, result}, 2,
     text_printed, class_repair},
    {u"[ORVI_DEBUG] HEAP repair graphics heap release undone, no slot for the 4 MB heap, left "
     u"lent\r\n",
     {}, 0, text_printed, class_repair},
    {u"[ORVI_DEBUG] HEAP repair carve-out release not finished, HEAP1 heap 0x%x\r\n", {size}, 1,
     text_printed, class_repair},
    {u"[ORVI_DEBUG] HEAP repair internal memory loan of 0x%x bytes left while switching, "
     u"undone\r\n",
     {size}, 1, text_printed, class_repair},
    {u"[ORVI_DEBUG] id=%d, size=0x%x, heap_index=%d, free addr=0x%x, released before, refused, "
     u"block free again.\r\n",
     {id, size, slot, address}, 4, text_printed, class_bad_release},
};

namespace {

// Maps an index from decision_text::arguments to its value. The list must stay in the order of
// enum decision_word: index 3 has to give size and index 5 extra[0], or lines would show the wrong
// values under the right labels. index must be below decision_words.
uint32_t word(const decision_fields& fields, uint8_t index) {
    const uint32_t words[decision_words] = {fields.id,       fields.slot,     fields.address,
                                            fields.size,     fields.result,   fields.extra[0],
                                            fields.extra[1], fields.extra[2]};
    return words[index];
}

// Relaxed atomics keep each single word whole for a reader in another process, but give no order
// between words. The order comes from the fences and the seq accesses in record and read_decision.
void put(uint32_t& target, uint32_t value) { __atomic_store_n(&target, value, __ATOMIC_RELAXED); }
uint32_t take(const uint32_t& source) { return __atomic_load_n(&source, __ATOMIC_RELAXED); }

// Every word of `from` into `to`, through `load` and `store`: the ring's words are read by other
// processes while their holder writes them.
template <typename Load, typename Store>
void copy_fields(decision_fields& to, const decision_fields& from, Load load, Store store) {
    // A word added to decision_fields needs a line here as well as a place in word() and
    // decision_check; left out here, it would never reach the ring or the reader's copy.
    store(to.id, load(from.id));
    store(to.slot, load(from.slot));
    store(to.address, load(from.address));
    store(to.size, load(from.size));
    store(to.result, load(from.result));
    for (uint32_t i = 0; i < 3; ++i) store(to.extra[i], load(from.extra[i]));
}

// The plain halves serve the side that no other process touches: record loads plainly from its
// argument and stores with put, while read_decision loads with take and stores plainly into the
// caller's copy.
uint32_t plain_load(const uint32_t& source) { return source; }
void plain_store(uint32_t& target, uint32_t value) { target = value; }

// Passes five values whatever the format needs. Places past argument_count are zero in the table
// and so yield word 0, the id, which the format does not name; this saves a switch on the count.
// The ERR_FATAL lines must not come through here, because their %hs needs a string and the address
// word holds only a tag; decide keeps them out, as neither is text_printed.
void print_line(const decision_text& text, const decision_fields& fields) {
    const uint8_t* at = text.arguments;
    os_debug_print(text.format, word(fields, at[0]), word(fields, at[1]), word(fields, at[2]),
                   word(fields, at[3]), word(fields, at[4]));
}

}  // namespace

// Folds every word of the event except check itself, so the value is the same whether check is
// still 0, as in record, or already filled in, as in read_decision.
uint32_t decision_check(const decision_event& event) {
    // Every word rotated by its place, so that a changed bit or two words swapped show; no
    // multiplication, so that the words are folded in parallel on the hot path.
    const uint32_t words[decision_words + 7] = {
        static_cast<uint32_t>(event.seq),          static_cast<uint32_t>(event.seq >> 32),
        static_cast<uint32_t>(event.microseconds), static_cast<uint32_t>(event.microseconds >> 32),
        event.process, event.thread, event.kind,
        event.fields.id, event.fields.slot, event.fields.address, event.fields.size, event.fields.result,
        event.fields.extra[0], event.fields.extra[1], event.fields.extra[2]};
    // A start value other than 0 makes an all-zero event give a check other than 0, so a blank
    // slot does not match its own zero check.
    uint32_t check = 0x6F727669u;  // "orvi"
    // The word at place i turns by 2 * i + 1 bits: id at place 7 by 15, slot at place 8 by 17. Bit
    // 0 of id therefore flips bit 15 of the check, and bit 0 of slot flips bit 17. The turns stay
    // distinct for up to sixteen words; a seventeenth would turn by 33, which equals the 1 of the
    // first word.
    for (uint32_t i = 0; i < decision_words + 7; ++i) check ^= std::rotl(words[i], static_cast<int>(2 * i + 1));
    return check;
}

namespace {

// A build for measuring what the record costs (bench/) leaves it out; every other build keeps it.
#if defined(ORVI_WITHOUT_DECISION_RECORD)
constexpr bool decision_record_kept = false;
#else
constexpr bool decision_record_kept = true;
#endif

// Writes one event so that readers without a lock can tell a finished slot from one in progress:
// seq goes to 0, the words follow, and seq gets its number last. The next number comes from a
// plain read of ring.written, so two writers at once would take the same number and slot; the
// caller must hold the task lock.
void record(decision_kind kind, const decision_fields& fields) {
    decision_ring& ring = state().decisions;
    // Capacity 0 marks a ring that has not been set up. A ring that already has a capacity keeps
    // the version it carries.
    if (ring.capacity == 0) {
        ring.version = decision_record_version;
        ring.capacity = decision_ring_events;
    }
    // Numbers start at 1, which leaves 0 free to mean that a slot holds no finished event.
    const uint64_t seq = ring.written + 1;
    // The mask stands for a remainder, so decision_ring_events must be a power of two. Number 1
    // goes to slot 0, and number decision_ring_events + 1 comes back to slot 0, replacing the
    // oldest event.
    decision_event& event = ring.events[(seq - 1) & (decision_ring_events - 1)];
    // Withdraws the old event before any of its words change, so that a reader arriving now gives
    // up at once.
    __atomic_store_n(&event.seq, uint64_t{0}, __ATOMIC_RELAXED);
    // Keeps the 0 ahead of the word stores below. It pairs with the acquire fence in
    // read_decision: a reader that picked up any new word also sees that seq has moved on from the
    // old number.
    __atomic_thread_fence(__ATOMIC_RELEASE);

    const os_stamp stamp = os_stamp_now();
    // The check is worked out from this private copy, which already has the final seq; the slot
    // itself still shows 0 there, and a check over it would never match in read_decision.
    decision_event whole{seq, stamp.microseconds, stamp.process, stamp.thread, kind, fields, 0};
    __atomic_store_n(&event.microseconds, whole.microseconds, __ATOMIC_RELAXED);
    put(event.process, whole.process);
    put(event.thread, whole.thread);
    put(event.kind, whole.kind);
    copy_fields(event.fields, fields, plain_load, put);
    put(event.check, decision_check(whole));
    // All words are in place here but seq is still 0. A writer that stops at this point leaves a
    // slot that readers refuse, and since ring.written has not moved, the next event takes the
    // same number and slot.
    test_point(test_point_id::decision_commit);
    // The release store publishes the words: a reader that loads this number with acquire sees
    // everything stored above.
    __atomic_store_n(&event.seq, seq, __ATOMIC_RELEASE);
    // Moves last, so a reader that loads this count with acquire finds the event of that number
    // already complete in its slot, unless a later one has begun to replace it.
    __atomic_store_n(&ring.written, seq, __ATOMIC_RELEASE);
}

}  // namespace

// Must be called with the task lock held, and with a kind below decision_kinds, as it indexes the
// table directly. The event is recorded before anything is printed, and whether or not debug
// output is on.
void decide(decision_kind kind, const decision_fields& fields) {
    // This function is no template, so the discarded call is still type-checked and record keeps
    // compiling in the build that leaves it out. Printing below goes on in both builds.
    if constexpr (decision_record_kept) record(kind, fields);
    const decision_text& text = decision_texts[kind];
    // text_printed_apart is skipped because the place that made the decision prints that line
    // itself, and it would otherwise appear twice.
    if (text.source == text_printed && os_debug_enabled() != 0) print_line(text, fields);
}

// For callers that do not hold the task lock. The lock also spans the debug line, since decide
// both records and prints.
void decide_unlocked(decision_kind kind, const decision_fields& fields) {
    zik_task_lock();
    decide(kind, fields);
    zik_task_free();
}

// Copies event number seq without a lock. False means that the event is not finished, has been
// replaced by a later one, changed during the copy or fails its check; *copy may then be partly
// filled and must not be used. seq counts from 1.
bool read_decision(const decision_ring& ring, uint64_t seq, decision_event* copy) {
    const decision_event& event = ring.events[(seq - 1) & (decision_ring_events - 1)];
    // Comparing with the exact number, not just with 0, also turns away a slot that already holds
    // a later event. With a match, acquire makes that event's words visible to the loads below.
    if (__atomic_load_n(&event.seq, __ATOMIC_ACQUIRE) != seq) return false;
    copy->seq = seq;
    copy->microseconds = __atomic_load_n(&event.microseconds, __ATOMIC_RELAXED);
    copy->process = take(event.process);
    copy->thread = take(event.thread);
    copy->kind = take(event.kind);
    copy_fields(copy->fields, event.fields, take, plain_store);
    copy->check = take(event.check);
    // Keeps the loads above ahead of the second look at seq; without it seq could be read early
    // and a change during the copy would go unnoticed.
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    // Rewritten meanwhile: the copy may mix two events.
    if (__atomic_load_n(&event.seq, __ATOMIC_RELAXED) != seq) return false;
    // An unchanged seq is not proof enough: a writer that stopped after storing seq but before
    // ring.written leaves its number to be used again, so a slot can be rewritten under the same
    // number. The check over all words is there to catch such a mix. The range test keeps the kind
    // usable as an index into decision_texts.
    return copy->kind > decision_none && copy->kind < decision_kinds &&
           copy->check == decision_check(*copy);
}

// Formats the event into line and returns what os_format_wide returns. file_name is used only for
// the two ERR_FATAL kinds.
uint32_t decision_line(const decision_event& event, const char* file_name, wide_char* line,
                       uint32_t capacity) {
    // A kind outside the table falls back to entry 0, whose format is empty, instead of indexing
    // past the end.
    const decision_text& text = decision_texts[event.kind < decision_kinds ? event.kind : 0];
    if (event.kind == decision_fatal_printed || event.kind == decision_fatal_sent) {
        return os_format_wide(line, capacity, text.format, file_name, event.fields.size);
    }
    const uint8_t* at = text.arguments;
    const decision_fields& f = event.fields;
    // As in print_line, five values are passed and the unused places repeat the id.
    return os_format_wide(line, capacity, text.format, word(f, at[0]), word(f, at[1]),
                          word(f, at[2]), word(f, at[3]), word(f, at[4]));
}
