// Time and place of the calling thread (os_stamp_now). The time is the system time as of the last
// tick. On x86 it is read where Windows itself keeps it for every process: the shared user data
// page at 0x7FFE0000 (a fixed address and layout of x86 Windows since NT), which
// GetSystemTimeAsFileTime reads too. Under Wine that call goes down to the host's clock every
// time, a quarter of an allocation and release pair; the page's copy costs three loads. Any
// other target takes the system call, whose answer is the same.
#include <windows.h>

#include "platform/platform.h"

namespace {

#if defined(__i386__) || defined(__x86_64__)
constexpr bool system_time_in_shared_page = true;
#else
constexpr bool system_time_in_shared_page = false;
#endif

// 100-nanosecond intervals from 1601 to 1970.
constexpr uint64_t filetime_unix_epoch = 116444736000000000ull;

// KSYSTEM_TIME: the writer stores high2, then low, then high1; a reader that sees high1 equal to
// high2 after reading low has read one whole value.
struct system_time_words {
    volatile ULONG low;
    volatile LONG high1;
    volatile LONG high2;
};

uint64_t system_time_100ns() {
    if constexpr (!system_time_in_shared_page) {
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        return (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    }
    const auto* shared_system_time = reinterpret_cast<const system_time_words*>(0x7FFE0014);
    for (;;) {
        const LONG high = shared_system_time->high1;
        const ULONG low = shared_system_time->low;
        if (high == shared_system_time->high2) {
            return (static_cast<uint64_t>(static_cast<ULONG>(high)) << 32) | low;
        }
    }
}

}  // namespace

os_stamp os_stamp_now() {
    return {(system_time_100ns() - filetime_unix_epoch) / 10, static_cast<uint32_t>(GetCurrentProcessId()),
            static_cast<uint32_t>(GetCurrentThreadId())};
}
