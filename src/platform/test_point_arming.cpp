/*
 * Tells whether the current pass of a test point is the one armed through the environment, and
 * prepares what the stop reports. The first call parses the environment into a record that stays
 * fixed from then on. Calls compare their point with that record, and passes of the armed point
 * alone are counted.
 */
#include "platform/test_point_arming.h"

#if defined(ORVI_TEST_POINTS)

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t none = ~uint32_t{0};

struct armed_point {
    uint32_t point = none;
    uint32_t pass = 1;
    const char* report = nullptr;
    uint32_t pass_lock_to = 0;
};

armed_point read_armed_point() {
    armed_point armed;
    const char* text = std::getenv("ORVI_TEST_STOP_AT");
    if (text == nullptr) return armed;
    const char* colon = std::strchr(text, ':');
    const size_t length = colon != nullptr ? static_cast<size_t>(colon - text) : std::strlen(text);
    for (uint32_t point = 0; point < test_point_count; ++point) {
        // The lengths must agree too, so a mere prefix such as "block" matches no name.
        if (std::strlen(test_point_names[point]) == length &&
            std::strncmp(test_point_names[point], text, length) == 0) {
            armed.point = point;
        }
    }
    if (armed.point == none) {
        std::fprintf(stderr, "wce_orvi: ORVI_TEST_STOP_AT names no test point: %s\n", text);
        std::abort();
    }
    if (colon != nullptr) armed.pass = static_cast<uint32_t>(std::strtoul(colon + 1, nullptr, 10));
    armed.report = std::getenv("ORVI_TEST_STOP_REPORT");
    const char* thread = std::getenv("ORVI_TEST_STOP_AS");
    if (thread != nullptr) armed.pass_lock_to = static_cast<uint32_t>(std::strtoul(thread, nullptr, 10));
    return armed;
}

std::atomic<uint32_t> passes[test_point_count];

}  // namespace

bool test_point_armed_pass(test_point_id id, uint32_t lock_depth, test_point_stop* stop) {
    static const armed_point armed = read_armed_point();
    const uint32_t point = static_cast<uint32_t>(id);
    // The point is compared first, so other points never touch a counter. fetch_add returns the
    // old count and gives concurrent threads different ones: with N = 3, the pass that gets 2 back
    // stops.
    if (point != armed.point || passes[point].fetch_add(1) + 1 != armed.pass) return false;
    stop->report_path = armed.report;
    stop->pass_lock_to = armed.pass_lock_to;
    const int length = std::snprintf(stop->report_line, sizeof stop->report_line, "%s %u %u\n",
                                     test_point_names[point], armed.pass, lock_depth);
    stop->report_length = length > 0 ? static_cast<uint32_t>(length) : 0;
    return true;
}

#endif
