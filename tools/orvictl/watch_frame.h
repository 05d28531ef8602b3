// The frames of `orvictl watch`: the lines drawn from copies of the device (its shared state
// block and its general heaps' block headers, see reading.h) after the lock is released. The same lines go to a terminal
// screen and, as plain text, to anything else.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "heap_manager/shared_state.h"
#include "reading.h"

namespace orvictl {

using watch_clock = read_clock;

// How a piece of a line looks on a screen; plain text shows the characters alone.
enum class tone { plain, heading, in_use, partly, free };

struct span {
    std::string text;
    tone look = tone::plain;
};

// A line of a frame. An item line (a heap, a region, a figure of the failure record, a client)
// starts with a mark column: "* " when it changed since the frame before (it stays marked a
// little while, so that a person sees it), two blanks otherwise. Headings and notes have none.
struct frame_line {
    std::vector<span> spans;
    bool item = false;
    bool marked = false;
};

// Remembers, line by line, what the frame before showed and when each line last changed.
class change_tracker {
public:
    // Marks are kept this long after a change, at least for the one frame after it.
    static constexpr watch_clock::duration hold = std::chrono::seconds(2);

    // Starts a frame taken at `now`.
    void next_frame(watch_clock::time_point now);
    // True when `key`'s `value` differs from what it was in the frame before (a key that the
    // frame before did not show counts as changed), or did within `hold`. The first frame marks
    // nothing.
    bool changed(const std::string& key, const std::string& value);

private:
    struct seen {
        std::string value;
        uint64_t frame = 0;  // the last frame that showed the key
        watch_clock::time_point last_change{};
        bool ever_changed = false;
    };
    std::map<std::string, seen> seen_;
    watch_clock::time_point now_{};
    uint64_t frame_ = 0;  // frames started; 1 during the first
};

struct frame_options {
    std::string device;
    bool relative = false;
    uint32_t interval_ms = 250;
    bool screen = false;  // drawn on a terminal screen (the hint names the key to quit)
    bool once = false;    // one frame alone (--once): no rates
    size_t width = 80;
    size_t height = 0;  // 0: as many lines as the frame has
};

// The lines of one frame, fitted to `options.width` and `options.height`. `previous` is the
// sample of the frame before, or null for the first: the rates of allocation and release count
// the allocations and releases of the record of decisions between the two.
std::vector<frame_line> build_frame(const device_copy& now, const device_copy* previous,
                                    change_tracker& changes, const frame_options& options);

// A frame as plain text, one line per line, marks included.
std::string plain_text(const std::vector<frame_line>& lines);

}  // namespace orvictl
