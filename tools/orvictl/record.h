// The record of decisions as orvictl reads it (log, trace, watch): the events of the attached
// device's ring that are whole, the ones lost to the ring's wrap, and the ones skipped as torn or
// damaged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "heap_manager/decision_record.h"
#include "heap_manager/shared_state.h"

namespace orvictl {

struct record_read {
    std::vector<decision_event> events;  // whole events, oldest first
    uint64_t written = 0;   // events the device has written: the newest one's number
    uint64_t first = 0;     // the first number asked for (after --since)
    uint64_t lost = 0;      // asked-for events that the ring no longer holds
    uint64_t damaged = 0;   // asked-for events still in the ring but torn or damaged: skipped
};

// Reads the events numbered above `since` from `ring` (the live ring or a copy of it).
record_read read_record(const decision_ring& ring, uint64_t since);

// "alloc_served", "release", ... (the kind's name in --json).
const char* kind_name(uint32_t kind);
// "allocation", "release", "refusal", "bad_release", "recovery", "repair", "note".
const char* class_name(uint32_t kind);
// True when the event is about one client (its id is part of what it says).
bool names_client(const decision_event& event);

// The event's text in UTF-8, byte for byte as the library prints it (its own line end kept).
std::string event_text(const decision_event& event);

// "2026-12-25 22:45:01.123456" (UTC).
std::string event_time(uint64_t microseconds);

// One line of `orvictl log`: "#SEQ TIME pid P tid T  TEXT", ending in a line end.
std::string event_line(const decision_event& event);

// One object of `orvictl log --json` (schema in docs/orvictl.md).
nlohmann::ordered_json event_json(const decision_event& event);

// Throws a tool_error (exit 2) when the device keeps no record that this build can read.
void require_record(const std::string& device, const shared_state& s);

}  // namespace orvictl
