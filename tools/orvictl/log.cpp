// log: the record of decisions as text in the library's own words, or as JSON lines; --follow
// goes on printing what every process of the device decides until Ctrl-C, across a power cycle.
#include <cstdio>

#include "commands.h"
#include "inspection/device_view.h"
#include "reading.h"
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
    if (read.damaged != 0 && read.events.empty() && read.damaged == read.written - read.first + 1) {
        std::fprintf(stderr,
                     "orvictl: none of the events numbered %llu to %llu is whole: the ring's count "
                     "of events written may itself be damaged\n",
                     static_cast<unsigned long long>(read.first), static_cast<unsigned long long>(read.written));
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

// Why nothing was printed, in words.
std::string nothing_text(const record_read& read, const log_options& log) {
    if (read.written == 0) return "no events: the device has decided nothing yet";
    if (log.since >= read.written) {
        return strf("no events above #%llu: the device's newest is #%llu",
                    static_cast<unsigned long long>(log.since), static_cast<unsigned long long>(read.written));
    }
    if (log.client && !read.events.empty()) return strf("no events about client %u", *log.client);
    return "no whole events to show";
}

// The device's ring as a follower reads it: through a view of its state object, opened afresh
// at every look, so that a power cycle (`reset`) is seen: the device is gone, or the last event
// followed is no longer where it was.
class follower {
public:
    follower(std::string device, uint64_t seen, const decision_event* last)
        : device_(std::move(device)), seen_(seen), last_(last != nullptr ? *last : decision_event{}) {}
    ~follower() { inspection::close_device_view(&view_); }

    // One look: prints what is new. `log` chooses the events.
    void look(const log_options& log) {
        inspection::close_device_view(&view_);
        if (!inspection::open_device_view(device_, inspection::view_access::read_only, &view_)) {
            if (!gone_) {
                std::fprintf(stderr, "orvictl: device %s is gone (power-cycled); waiting for it to be made again\n",
                             device_.c_str());
            }
            gone_ = true;
            return;
        }
        const decision_ring& ring = view_.state->decisions;
        if (gone_ || replaced(ring)) {
            std::fprintf(stderr, "orvictl: device %s was power-cycled; following the new device from its first event\n",
                         device_.c_str());
            gone_ = false;
            seen_ = 0;
            last_ = decision_event{};
        }
        // Without the lock: a follower must not slow the device down, and the ring's readers
        // need none.
        if (__atomic_load_n(&ring.written, __ATOMIC_ACQUIRE) == seen_) return;
        const record_read more = read_record(ring, seen_);
        report_gaps(more);
        print_events(chosen(more, log), log);
        if (!more.events.empty()) last_ = more.events.back();
        seen_ = more.written;
    }

private:
    // True when the ring is not the one followed so far: it went back, or the last event read
    // is no longer there although the ring has not wrapped past it since.
    bool replaced(const decision_ring& ring) const {
        const uint64_t written = __atomic_load_n(&ring.written, __ATOMIC_ACQUIRE);
        if (written < seen_) return true;
        if (last_.seq == 0 || written - last_.seq >= decision_ring_events) return false;
        decision_event now{};
        return !read_decision(ring, last_.seq, &now) || now.check != last_.check ||
               now.microseconds != last_.microseconds;
    }

    std::string device_;
    uint64_t seen_;
    decision_event last_;
    inspection::device_view view_;
    bool gone_ = false;
};

}  // namespace

int run_log(const global_options& options, const log_options& log) {
    if (log.client && *log.client >= client_ids) {
        throw tool_error(exit_usage, strf("--client %u: client ids run from 0 to %u", *log.client, client_ids - 1));
    }
    const device_reader reader(options, reads_heaps::no);
    device_copy copy;
    reader.copy(copy, copy_depth::state);
    require_record(reader.device(), *copy.state);
    const record_read read = read_record(copy.state->decisions, log.since);
    report_gaps(read);
    const std::vector<decision_event> events = chosen(read, log);
    print_events(events, log);
    if (!log.follow) {
        if (!events.empty()) return exit_ok;
        std::fprintf(stderr, "orvictl: %s\n", nothing_text(read, log).c_str());
        return exit_refused;
    }

    tool_host::catch_stop_signals();
    follower follow(reader.device(), read.written, read.events.empty() ? nullptr : &read.events.back());
    log_options next = log;
    next.last.reset();
    while (!tool_host::stop_requested()) {
        tool_host::sleep_unless_stopped(100);
        if (!tool_host::stop_requested()) follow.look(next);
    }
    return exit_ok;
}

}  // namespace orvictl
