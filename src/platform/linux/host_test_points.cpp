// The host side of the library's test points (platform/test_points.h), built only into the
// objects the tests link. A point is armed through the environment:
//   ORVI_TEST_STOP_AT=NAME[:N]   stop at the N-th time (default 1) this process reaches NAME
//   ORVI_TEST_STOP_REPORT=PATH   first append "NAME N DEPTH\n" to PATH (DEPTH: task lock depth)
//   ORVI_TEST_STOP_AS=ID         then make the task lock name thread ID (a live thread of another
//                                process) with this thread's start time: once this process is
//                                killed, the lock looks as if the kernel had given the dead
//                                holder's id to ID
// Stopping is SIGSTOP: the process keeps the task lock, and the test that started it kills it
// (SIGKILL) to play a client that died there, or lets it go on (SIGCONT).
#if defined(ORVI_TEST_POINTS)

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/test_points.h"
#include "platform/host.h"
#include "platform/linux/host_internal.h"

namespace {

constexpr uint32_t none = ~uint32_t{0};

struct armed_point {
    uint32_t point = none;
    uint32_t pass = 1;
    const char* report = nullptr;
    uint32_t stop_as = 0;
};

armed_point read_armed_point() {
    armed_point armed;
    const char* text = std::getenv("ORVI_TEST_STOP_AT");
    if (text == nullptr) return armed;
    const char* colon = std::strchr(text, ':');
    const size_t length = colon != nullptr ? static_cast<size_t>(colon - text) : std::strlen(text);
    for (uint32_t point = 0; point < test_point_count; ++point) {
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
    if (const char* thread = std::getenv("ORVI_TEST_STOP_AS")) {
        armed.stop_as = static_cast<uint32_t>(std::strtoul(thread, nullptr, 10));
    }
    return armed;
}

std::atomic<uint32_t> passes[test_point_count];

}  // namespace

void test_point_reached(test_point_id id) {
    static const armed_point armed = read_armed_point();
    const uint32_t point = static_cast<uint32_t>(id);
    if (point != armed.point || passes[point].fetch_add(1) + 1 != armed.pass) return;
    if (armed.report != nullptr) {
        char line[96];
        const int length = std::snprintf(line, sizeof line, "%s %u %u\n", test_point_names[point],
                                         armed.pass, host::task_lock_depth());
        const int fd = open(armed.report, O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            if (write(fd, line, static_cast<size_t>(length)) != length) std::abort();
            close(fd);
        }
    }
    if (armed.stop_as != 0) host_internal::pass_task_lock_to(armed.stop_as);
    raise(SIGSTOP);
}

#endif
