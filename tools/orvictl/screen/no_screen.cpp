// For a target without the terminal library: watch always prints plain lines.
#include "watch_screen.h"

namespace orvictl {

bool run_screen(const frame_source&, std::chrono::milliseconds, std::string* why) {
    *why = "this build of orvictl has no terminal library";
    return false;
}

}  // namespace orvictl
