// watch: the device as a live view, on a terminal screen until q or Ctrl-C, or as plain lines
// when standard output is no terminal. Each frame copies the device under the task lock and
// draws from the copy after the lock is released.
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "commands.h"
#include "text.h"
#include "watch_frame.h"
#include "watch_screen.h"

namespace orvictl {

namespace {

volatile sig_atomic_t stop_signal = 0;

void on_stop_signal(int) { stop_signal = 1; }

// Without SA_RESTART, so that a wait for a key or for the next frame ends at once.
void catch_stop_signals() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void sleep_unless_stopped(uint32_t milliseconds) {
    timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (!stop_requested() && nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Plain lines are as wide as the terminal when there is one, else $COLUMNS, else 80.
size_t plain_width() {
    winsize size{};
    if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col != 0) {
        return size.ws_col;
    }
    const char* columns = std::getenv("COLUMNS");
    const std::optional<uint32_t> given = columns != nullptr ? parse_number(columns) : std::nullopt;
    return given && *given >= 20 ? *given : 80;
}

}  // namespace

bool stop_requested() { return stop_signal != 0; }

int run_watch(const global_options& options, const watch_options& watch) {
    if (watch.interval_ms < watch_least_interval_ms || watch.interval_ms > watch_most_interval_ms) {
        throw tool_error(exit_usage, strf("--interval must lie between %u and %u ms", watch_least_interval_ms,
                                          watch_most_interval_ms));
    }
    const std::string device = target_device(options);
    attach_existing(device);
    protect_read_only();
    catch_stop_signals();

    device_sample samples[2];
    // Before each copy under the lock, a look without it brings what the copy reads into this
    // process's page tables and caches: the lock is then held for the copy alone, not for page
    // faults and cache misses. What that look saw is dropped.
    device_sample warm_up;
    size_t current = 0;
    bool first = true;
    change_tracker changes;
    frame_options layout;
    layout.device = device;
    layout.relative = options.relative;
    layout.interval_ms = watch.interval_ms;
    const frame_source next_frame = [&](size_t width, size_t height) {
        device_sample& now = samples[current];
        take_sample(warm_up, true);
        take_sample(now, options.no_lock);
        layout.width = width;
        layout.height = height;
        std::vector<frame_line> lines = build_frame(now, first ? nullptr : &samples[1 - current], changes, layout);
        first = false;
        current = 1 - current;
        return lines;
    };

    if (!watch.once && isatty(STDOUT_FILENO) && isatty(STDIN_FILENO)) {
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
        sleep_unless_stopped(watch.interval_ms);
        if (stop_requested()) break;
    }
    return exit_ok;
}

}  // namespace orvictl
