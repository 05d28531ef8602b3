// watch: the device as a live view, on a terminal screen until q or Ctrl-C, or as plain lines
// when standard output is no terminal. Each frame copies the device under the task lock and
// draws from the copy after the lock is released.
#include <cstdio>
#include <cstdlib>

#include "commands.h"
#include "reading.h"
#include "text.h"
#include "tool_host.h"
#include "watch_frame.h"
#include "watch_screen.h"

namespace orvictl {

namespace {

// Plain lines are as wide as the terminal when there is one, else $COLUMNS, else 80.
size_t plain_width() {
    if (const size_t terminal = tool_host::terminal_columns(); terminal != 0) return terminal;
    const char* columns = std::getenv("COLUMNS");
    const std::optional<uint32_t> given = columns != nullptr ? parse_number(columns) : std::nullopt;
    return given && *given >= 20 ? *given : 80;
}

}  // namespace

bool stop_requested() { return tool_host::stop_requested(); }

int run_watch(const global_options& options, const watch_options& watch) {
    if (watch.interval_ms < watch_least_interval_ms || watch.interval_ms > watch_most_interval_ms) {
        throw tool_error(exit_usage, strf("--interval must lie between %u and %u ms", watch_least_interval_ms,
                                          watch_most_interval_ms));
    }
    tool_host::catch_stop_signals();
    const device_reader reader(options);

    device_copy samples[2];
    // Before each copy under the lock, a look without it brings what the copy reads into this
    // process's page tables and caches: the lock is then held for the copy alone, not for page
    // faults and cache misses. What that look saw is dropped.
    device_copy warm_up;
    size_t current = 0;
    bool first = true;
    change_tracker changes;
    frame_options layout;
    layout.device = reader.device();
    layout.once = watch.once;
    layout.relative = options.relative;
    layout.interval_ms = watch.interval_ms;
    const frame_source next_frame = [&](size_t width, size_t height) {
        device_copy& now = samples[current];
        reader.copy(warm_up, copy_depth::headers, false);
        reader.copy(now, copy_depth::headers);
        layout.width = width;
        layout.height = height;
        std::vector<frame_line> lines = build_frame(now, first ? nullptr : &samples[1 - current], changes, layout);
        first = false;
        current = 1 - current;
        return lines;
    };

    if (!watch.once && tool_host::interactive()) {
        layout.screen = true;
        std::string why;
        if (run_screen(next_frame, std::chrono::milliseconds(watch.interval_ms), &why)) return exit_ok;
        std::fprintf(stderr, "orvictl: %s: plain lines instead\n", why.c_str());
        layout.screen = false;
    }
    const size_t width = plain_width();
    for (;;) {
        std::fputs(plain_text(next_frame(width, 0)).c_str(), stdout);
        if (watch.once) break;
        std::fputs("\n", stdout);
        std::fflush(stdout);
        tool_host::sleep_unless_stopped(watch.interval_ms);
        if (stop_requested()) break;
    }
    return exit_ok;
}

}  // namespace orvictl
