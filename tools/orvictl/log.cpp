// log: the record of decisions as text in the library's own words, or as JSON lines; --follow
// goes on printing what every process of the device decides until Ctrl-C.
#include <cstdio>

#include "commands.h"
#include "device.h"
#include "record.h"
#include "text.h"
#include "tool_host.h"

namespace orvictl {

namespace {

void print_events(const std::vector<decision_event>& events, const log_options& log) {
    for (const decision_event& event : events) {
        if (log.json) {
            std::printf("%s\n", event_json(event).dump().c_str());
        } else {
            std::fputs(event_line(event).c_str(), stdout);
        }
    }
    std::fflush(stdout);
}

// What was asked for and could not be printed, on standard error so that standard output keeps
// the events alone.
void report_gaps(const record_read& read) {
    if (read.lost != 0) {
        std::fprintf(stderr,
                     "orvictl: the ring has wrapped: %llu events (%llu to %llu) were lost to it; it "
                     "keeps the last %u\n",
                     static_cast<unsigned long long>(read.lost),
                     static_cast<unsigned long long>(read.first - read.lost),
                     static_cast<unsigned long long>(read.first - 1), decision_ring_events);
    }
    if (read.damaged != 0) {
        std::fprintf(stderr, "orvictl: %llu torn or damaged events skipped\n",
                     static_cast<unsigned long long>(read.damaged));
    }
}

std::vector<decision_event> chosen(const record_read& read, const log_options& log) {
    std::vector<decision_event> events;
    for (const decision_event& event : read.events) {
        if (log.client && (!names_client(event) || event.fields.id != *log.client)) continue;
        events.push_back(event);
    }
    if (log.last && events.size() > *log.last) {
        events.erase(events.begin(), events.end() - static_cast<std::ptrdiff_t>(*log.last));
    }
    return events;
}

}  // namespace

int run_log(const global_options& options, const log_options& log) {
    const std::string device = target_device(options);
    attach_existing(device);
    protect_read_only();
    const decision_ring& ring = state().decisions;
    record_read read;
    {
        task_lock_guard lock(options.no_lock);
        require_record(device, state());
        read = read_record(ring, log.since);
    }
    report_gaps(read);
    print_events(chosen(read, log), log);
    if (!log.follow) return exit_ok;

    tool_host::catch_stop_signals();
    uint64_t seen = read.written;
    log_options next = log;
    next.last.reset();
    while (!tool_host::stop_requested()) {
        tool_host::sleep_unless_stopped(100);
        // Without the lock: a follower must not slow the device down, and the ring's readers
        // need none.
        if (__atomic_load_n(&ring.written, __ATOMIC_ACQUIRE) == seen) continue;
        const record_read more = read_record(ring, seen);
        report_gaps(more);
        print_events(chosen(more, next), next);
        seen = more.written;
    }
    return exit_ok;
}

}  // namespace orvictl
