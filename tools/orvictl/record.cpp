/*
 * Reads the ring of decisions and puts its events into text, lines and JSON. A caller checks the
 * ring's layout with require_record, then read_record collects the events that are whole and
 * counts the others as lost or damaged. The formatting functions each take a single event and look
 * up its kind in one table of texts, so class, client and wording stay in step. Kinds outside the
 * table are treated as kind 0, so a damaged event can still be printed.
 */
#include "record.h"

#include <chrono>

#include "model.h"
#include "platform/wide_format.h"
#include "text.h"

namespace orvictl {

namespace {

using json = nlohmann::ordered_json;

// Indexed by the event's kind, so a new name must go in at the position of its kind. These strings
// are also the "kind" values in the JSON output.
constexpr const char* kind_names[decision_kinds] = {
    "none",
    "alloc_served",
    "alloc_heap_full",
    "alloc_unaligned",
    "alloc_served_exclusive",
    "alloc_exclusive_refused",
    "alloc_bad_id",
    "alloc_refused",
    "registry_dump_entry",
    "registry_dump_heap",
    "release",
    "release_null",
    "release_bad",
    "release_exclusive_refused",
    "release_in_interrupt",
    "release_trailer_damaged",
    "release_marker_damaged",
    "release_tag_damaged",
    "release_marker_and_tag_damaged",
    "heap_banks",
    "heap_init",
    "report_totals",
    "graphics_busy",
    "graphics_too_big",
    "graphics_lent",
    "graphics_grow_failed",
    "graphics_returned",
    "imem_taken_over_switching_on",
    "imem_taken_over_switching_off",
    "boot_failed",
    "fatal_printed",
    "fatal_sent",
    "lock_recovered",
    "repair_begin",
    "repair_chain_broken",
    "repair_block_without_frame",
    "repair_last_flags",
    "repair_block_count",
    "repair_used_bytes",
    "repair_rover",
    "repair_total",
    "repair_done",
    "in_flight_unknown",
    "in_flight_nothing_taken",
    "in_flight_not_in_chain",
    "in_flight_alloc_undone",
    "in_flight_release_finished",
    "graphics_shrunk_back",
    "graphics_growth_undone",
    "graphics_left_grown",
    "graphics_records_set",
    "carve_activation_finished",
    "carve_activation_undone",
    "carve_release_finished",
    "heap1_record_set",
    "graphics_release_left_lent",
    "carve_release_not_finished",
    "imem_loan_undone",
    "release_rearmed",
};
// This catches a missing or extra name, but not two names in the wrong order.
static_assert(sizeof kind_names / sizeof kind_names[0] == decision_kinds);

const decision_text& text_of(uint32_t kind) { return decision_texts[kind < decision_kinds ? kind : 0]; }

}  // namespace

record_read read_record(const decision_ring& ring, uint64_t since) {
    record_read read;
    // The count is read once and fixes where the loop ends; events written after this point are
    // left for a later call.
    read.written = __atomic_load_n(&ring.written, __ATOMIC_ACQUIRE);
    read.first = since + 1;
    // Event numbers start at 1. With a ring of 4 and 10 events written, numbers 7 to 10 are kept;
    // a since of 2 asks for 3 onwards, so 4 events are lost and reading starts at 7.
    const uint64_t kept_from = read.written > decision_ring_events ? read.written - decision_ring_events + 1 : 1;
    if (read.first < kept_from) {
        read.lost = kept_from - read.first;
        read.first = kept_from;
    }
    // When since is already the newest number, first is written + 1 and the loop does not run.
    for (uint64_t seq = read.first; seq <= read.written; ++seq) {
        decision_event event{};
        // On failure the count is read again to tell the two causes apart. In a ring of 4, event 7
        // is gone once 11 has been written, as 11 - 7 reaches the ring's size. In a ring that
        // stands still the difference stays below that, so the event counts as damaged.
        if (read_decision(ring, seq, &event)) {
            read.events.push_back(event);
        } else if (__atomic_load_n(&ring.written, __ATOMIC_ACQUIRE) - seq >= decision_ring_events) {
            read.lost += 1;  // overwritten while we read
        } else {
            read.damaged += 1;
        }
    }
    return read;
}

const char* kind_name(uint32_t kind) { return kind_names[kind < decision_kinds ? kind : 0]; }

const char* class_name(uint32_t kind) {
    switch (text_of(kind).klass) {
        case class_allocation: return "allocation";
        case class_release: return "release";
        case class_refusal: return "refusal";
        case class_bad_release: return "bad_release";
        case class_recovery: return "recovery";
        case class_repair: return "repair";
        case class_note: return "note";
    }
    return "note";
}

bool names_client(const decision_event& event) {
    const decision_text& text = text_of(event.kind);
    // Allocations and releases name a client by their class alone. Other kinds do so when their
    // text takes the id as an argument, with alloc_refused added by hand below.
    if (text.klass == class_allocation || text.klass == class_release) return true;
    for (uint8_t i = 0; i < text.argument_count; ++i) {
        if (text.arguments[i] == word_id) return true;
    }
    return event.kind == decision_alloc_refused;
}

std::string event_text(const decision_event& event) {
    std::string file;
    if (event.kind == decision_fatal_printed || event.kind == decision_fatal_sent) {
        // These two kinds carry a source file tag in the address field, which is cut to 16 bits
        // for the lookup. An unknown tag is shown as a number in place of the file name.
        file = source_name(static_cast<uint16_t>(event.fields.address));
        if (file.empty()) file = strf("(source tag 0x%04x)", event.fields.address);
    }
    wide_char line[debug_line_chars];
    const uint32_t length = decision_line(event, file.c_str(), line, debug_line_chars);
    // The string starts with room for three bytes per wide character and is then cut to the length
    // that the conversion returns.
    std::string text(debug_line_chars * 3, '\0');
    text.resize(wide_to_utf8(line, length, text.data(), static_cast<uint32_t>(text.size())));
    return text;
}

std::string event_time(uint64_t microseconds) {
    using namespace std::chrono;
    const sys_time<std::chrono::microseconds> time{std::chrono::microseconds{microseconds}};
    // Rounding down to whole days leaves the time of day as the rest. A value of 86401500000
    // splits into one day and 1.5 seconds, and prints as 1970-01-02 00:00:01.500000.
    const sys_days day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss<std::chrono::microseconds> clock{time - day};
    return strf("%04d-%02u-%02u %02d:%02d:%02d.%06lld", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()), static_cast<long long>(clock.subseconds().count()));
}

std::string event_line(const decision_event& event) {
    std::string line = strf("#%llu %s pid %u tid %u  ", static_cast<unsigned long long>(event.seq),
                            event_time(event.microseconds).c_str(), event.process, event.thread);
    line += event_text(event);
    // Text that already ends its line is left as it is, so no blank line appears between events.
    if (line.empty() || line.back() != '\n') line += '\n';
    return line;
}

json event_json(const decision_event& event) {
    const decision_fields& f = event.fields;
    // The id is null for events that do not concern a client, so that a stored number there is not
    // taken for one. The address, size and result fields are given raw for all kinds.
    json value{{"seq", event.seq},
               {"time_us", event.microseconds},
               {"time", event_time(event.microseconds)},
               {"process", event.process},
               {"thread", event.thread},
               {"kind", kind_name(event.kind)},
               {"class", class_name(event.kind)},
               {"words", text_of(event.kind).source == text_own ? "record" : "library"},
               {"id", names_client(event) ? json(f.id) : json(nullptr)},
               {"slot", f.slot},
               {"address", f.address},
               {"size", f.size},
               {"result", f.result},
               {"extra", {f.extra[0], f.extra[1], f.extra[2]}},
               {"text", event_text(event)}};
    return value;
}

void require_record(const std::string& device, const shared_state& s) {
    const decision_ring& ring = s.decisions;
    // A ring that is all zero passes, and read_record then finds no events in it.
    if (ring.version == 0 && ring.capacity == 0 && ring.written == 0) return;  // nothing decided yet
    // The capacity must match as well as the version, because read_record works out which events
    // are kept from this build's own ring size.
    if (ring.version != decision_record_version || ring.capacity != decision_ring_events) {
        throw tool_error(exit_usage,
                         strf("device %s keeps a record of decisions of another layout (version %u, "
                              "%u events) that this build cannot read; power-cycle it with "
                              "'orvictl reset'",
                              device.c_str(), ring.version, ring.capacity));
    }
}

}  // namespace orvictl
