// The Win32 host's time stamps, read from the shared user data page on x86, against the system
// time call that every other target takes: both give the system time as of the last tick.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/platform.h"

namespace {

uint64_t system_call_microseconds() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return (ticks - 116444736000000000ull) / 10;
}

TEST(Win32Stamp, TheStampsTimeIsTheSystemTimeAndItsPlaceThisThread) {
    for (int round = 0; round < 5; ++round) {
        const uint64_t before = system_call_microseconds();
        const os_stamp stamp = os_stamp_now();
        const uint64_t after = system_call_microseconds();
        // The page's copy may lag the call by the clock's tick, which Wine keeps coarser than
        // Windows; a wrong word order, unit or epoch is off by far more.
        EXPECT_GE(stamp.microseconds + 100000, before);
        EXPECT_LE(stamp.microseconds, after + 100000);
        EXPECT_EQ(stamp.process, GetCurrentProcessId());
        EXPECT_EQ(stamp.thread, GetCurrentThreadId());
        Sleep(3);
    }
}

}  // namespace
