// The host side of the library's test points (platform/test_points.h), built only into the
// objects the tests link. A point is armed through the environment:
//   ORVI_TEST_STOP_AT=NAME[:N]   stop at the N-th time (default 1) this process reaches NAME
//   ORVI_TEST_STOP_REPORT=PATH   first append "NAME N DEPTH\n" to PATH (DEPTH: task lock depth)
// Stopping is waiting for ever: the process keeps the task lock, and the test that started it
// terminates it (TerminateProcess, or a kill of its process from the Linux side) to play a
// client that died there.
#if defined(ORVI_TEST_POINTS)

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/host.h"
#include "platform/test_points.h"

namespace {

constexpr uint32_t none = ~uint32_t{0};

struct armed_point {
    uint32_t point = none;
    uint32_t pass = 1;
    const char* report = nullptr;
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
        HANDLE file = CreateFileA(armed.report, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD written = 0;
        if (file == INVALID_HANDLE_VALUE ||
            WriteFile(file, line, static_cast<DWORD>(length), &written, nullptr) == 0) {
            std::abort();
        }
        CloseHandle(file);
    }
    Sleep(INFINITE);
}

#endif
