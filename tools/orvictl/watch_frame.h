// The frames of `orvictl watch`: what is copied from the device under the task lock, and the
// lines drawn from those copies after the lock is released. The same lines go to a terminal
// screen and, as plain text, to anything else.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "heap_manager/shared_state.h"

namespace orvictl {

using watch_clock = std::chrono::steady_clock;

struct sampled_block {
    uint32_t address;
    uint32_t size;
    bool free;
};

struct sampled_chain {
    uint32_t slot = 0;
    std::vector<sampled_block> blocks;
    std::string broken;  // why the walk stopped early; empty when whole
};

// One look at the device: its shared state block and the block headers of its general heaps,
// nothing more. Kept from frame to frame, so that the vectors keep their room and the copy
// under the lock allocates only while a heap grows.
struct device_sample {
    std::unique_ptr<shared_state> state_copy = std::make_unique<shared_state>();  // (larger than a stack)
    shared_state& state = *state_copy;
    std::vector<sampled_chain> chains;  // the general heaps, in slot order
    size_t chain_count = 0;             // chains in use this time (the rest keep their room)
    watch_clock::time_point taken{};
    watch_clock::duration lock_held{};  // from taking the task lock to releasing it
};

// Copies the attached device into `sample`, under the task lock unless `no_lock`.
void take_sample(device_sample& sample, bool no_lock);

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
    size_t width = 80;
    size_t height = 0;  // 0: as many lines as the frame has
};

// The lines of one frame, fitted to `options.width` and `options.height`. `previous` is the
// sample of the frame before, or null for the first: the rates of allocation and release count
// the allocations and releases of the record of decisions between the two.
std::vector<frame_line> build_frame(const device_sample& now, const device_sample* previous,
                                    change_tracker& changes, const frame_options& options);

// A frame as plain text, one line per line, marks included.
std::string plain_text(const std::vector<frame_line>& lines);

}  // namespace orvictl
