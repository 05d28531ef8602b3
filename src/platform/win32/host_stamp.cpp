// Time and place of the calling thread (os_stamp_now): the system time as of its last tick, which
// costs a read of shared memory.
#include <windows.h>

#include "platform/platform.h"

namespace {

// 100-nanosecond intervals from 1601 to 1970.
constexpr uint64_t filetime_unix_epoch = 116444736000000000ull;

}  // namespace

os_stamp os_stamp_now() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const uint64_t ticks = (uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
    return {(ticks - filetime_unix_epoch) / 10, static_cast<uint32_t>(GetCurrentProcessId()),
            static_cast<uint32_t>(GetCurrentThreadId())};
}
