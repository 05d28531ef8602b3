#include "heap_manager/decision_record.h"

#include <bit>

#include "heap_manager/shared_state.h"
#include "platform/test_points.h"

namespace {

uint32_t word(const decision_fields& fields, uint8_t index) {
    const uint32_t words[decision_words] = {fields.id,       fields.slot,     fields.address,
                                            fields.size,     fields.result,   fields.extra[0],
                                            fields.extra[1], fields.extra[2]};
    return words[index];
}

// The ring's words are read by other processes while their holder writes them. Objects, not
// functions, so that copy_fields inlines them.
constexpr auto put = [](uint32_t& target, uint32_t value) {
    __atomic_store_n(&target, value, __ATOMIC_RELAXED);
};
constexpr auto take = [](const uint32_t& source) {
    return __atomic_load_n(&source, __ATOMIC_RELAXED);
};
constexpr auto plain_load = [](const uint32_t& source) { return source; };
constexpr auto plain_store = [](uint32_t& target, uint32_t value) { target = value; };

// The check word folds the event's words in two halves, even and odd words apart, so that a
// changed word or two neighbours swapped change it; the odd half is turned by 16 bits. (A
// writer that never finished left its sequence number 0, which no reader expects.)
struct check_folds {
    uint32_t even;
    uint32_t odd;
};

check_folds head_folds(uint64_t seq, uint64_t microseconds, uint32_t process, uint32_t thread,
                       uint32_t kind) {
    return {0x6F727669u ^ static_cast<uint32_t>(seq) ^ static_cast<uint32_t>(microseconds) ^
                process ^ kind,  // "orvi"
            static_cast<uint32_t>(seq >> 32) ^ static_cast<uint32_t>(microseconds >> 32) ^ thread};
}

// The check word of an event with these head folds and fields.
uint32_t check_word(check_folds folds, const decision_fields& fields) {
    folds.even ^= fields.id ^ fields.address ^ fields.result ^ fields.extra[1];
    folds.odd ^= fields.slot ^ fields.size ^ fields.extra[0] ^ fields.extra[2];
    static_assert(decision_words == 8);
    return folds.even ^ std::rotl(folds.odd, 16);
}

// Every word of `from` into `to`, through `load` and `store`.
template <typename Load, typename Store>
void copy_fields(decision_fields& to, const decision_fields& from, Load load, Store store) {
    store(to.id, load(from.id));
    store(to.slot, load(from.slot));
    store(to.address, load(from.address));
    store(to.size, load(from.size));
    store(to.result, load(from.result));
    store(to.extra[0], load(from.extra[0]));
    store(to.extra[1], load(from.extra[1]));
    store(to.extra[2], load(from.extra[2]));
}

// Out of line: debug output is off in the field, and the record then needs no frame.
[[gnu::noinline]] void print_line(const decision_text& text, const decision_fields& fields) {
    if (text.source != text_printed) return;
    const uint8_t* at = text.arguments;
    os_debug_print(text.format, word(fields, at[0]), word(fields, at[1]), word(fields, at[2]),
                   word(fields, at[3]), word(fields, at[4]));
}

// A build for measuring what the record costs (bench/) leaves it out; every other build keeps it.
#if defined(ORVI_WITHOUT_DECISION_RECORD)
constexpr bool decision_record_kept = false;
#else
constexpr bool decision_record_kept = true;
#endif

// When and where the running call decides, taken as it begins (decision_call_begins). Kept by
// the holder of the task lock; one thread makes all the events of a call.
os_stamp call_stamp{};

// Each word written once, straight into its slot.
void record(decision_kind kind, const decision_fields& fields) {
    decision_ring& ring = state().decisions;
    const uint64_t seq = ring.written + 1;
    if (seq == 1) {
        ring.version = decision_record_version;
        ring.capacity = decision_ring_events;
    }
    decision_event& event = ring.events[(seq - 1) & (decision_ring_events - 1)];
    __atomic_store_n(&event.seq, uint64_t{0}, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);

    const os_stamp stamp = call_stamp;
    __atomic_store_n(&event.microseconds, stamp.microseconds, __ATOMIC_RELAXED);
    put(event.process, stamp.process);
    put(event.thread, stamp.thread);
    put(event.kind, kind);
    const uint32_t check =
        check_word(head_folds(seq, stamp.microseconds, stamp.process, stamp.thread, kind), fields);
    copy_fields(event.fields, fields, plain_load, put);
    put(event.check, check);
    test_point(test_point_id::decision_commit);
    __atomic_store_n(&event.seq, seq, __ATOMIC_RELEASE);
    __atomic_store_n(&ring.written, seq, __ATOMIC_RELEASE);
}

}  // namespace

uint32_t decision_check(const decision_event& event) {
    return check_word(
        head_folds(event.seq, event.microseconds, event.process, event.thread, event.kind),
        event.fields);
}

void decision_call_begins() {
    if constexpr (decision_record_kept) call_stamp = os_stamp_now();
}

void decide(decision_kind kind, const decision_fields& fields) {
    if constexpr (decision_record_kept) record(kind, fields);
    // Nothing of the text is looked at while nobody reads the debug output.
    if (os_debug_enabled() != 0) print_line(decision_texts[kind], fields);
}

void decide_unlocked(decision_kind kind, const decision_fields& fields) {
    zik_task_lock();
    decision_call_begins();
    decide(kind, fields);
    zik_task_free();
}

bool read_decision(const decision_ring& ring, uint64_t seq, decision_event* copy) {
    const decision_event& event = ring.events[(seq - 1) & (decision_ring_events - 1)];
    if (__atomic_load_n(&event.seq, __ATOMIC_ACQUIRE) != seq) return false;
    copy->seq = seq;
    copy->microseconds = __atomic_load_n(&event.microseconds, __ATOMIC_RELAXED);
    copy->process = take(event.process);
    copy->thread = take(event.thread);
    copy->kind = take(event.kind);
    copy_fields(copy->fields, event.fields, take, plain_store);
    copy->check = take(event.check);
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    // Rewritten meanwhile: the copy may mix two events.
    if (__atomic_load_n(&event.seq, __ATOMIC_RELAXED) != seq) return false;
    return copy->kind > decision_none && copy->kind < decision_kinds &&
           copy->check == decision_check(*copy);
}

uint32_t decision_line(const decision_event& event, const char* file_name, wide_char* line,
                       uint32_t capacity) {
    const decision_text& text = decision_texts[event.kind < decision_kinds ? event.kind : 0];
    if (event.kind == decision_fatal_printed || event.kind == decision_fatal_sent) {
        return os_format_wide(line, capacity, text.format, file_name, event.fields.size);
    }
    const uint8_t* at = text.arguments;
    const decision_fields& f = event.fields;
    return os_format_wide(line, capacity, text.format, word(f, at[0]), word(f, at[1]),
                          word(f, at[2]), word(f, at[3]), word(f, at[4]));
}
