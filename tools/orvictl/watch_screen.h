// The terminal screen of `orvictl watch`. The build compiles one of screen/*.cpp: the one that
// draws with the terminal library (ncurses), or, for a target without it, the one that has no
// screen, so that watch falls back to plain lines.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "watch_frame.h"

namespace orvictl {

// Gives the lines of a new frame for a screen `width` columns wide and `height` rows high.
using frame_source = std::function<std::vector<frame_line>(size_t width, size_t height)>;

// Draws a frame from `next_frame` on the terminal of standard output every `interval`, and at
// once when the terminal changes its size, until the key q, or until stop_requested(). Leaves
// the terminal as it found it. False, with `why` and nothing drawn, when there is no screen.
bool run_screen(const frame_source& next_frame, std::chrono::milliseconds interval, std::string* why);

// True once SIGINT or SIGTERM arrived (Ctrl-C): the watch ends as if q had been pressed.
bool stop_requested();

}  // namespace orvictl
