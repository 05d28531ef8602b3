// The task lock itself on every host, for compare_hosts.sh: links the library's objects as they
// ship (no test points), since the lock is no export of the library. On the device ORVI_SYSTEM
// names, attached at load (the script power-cycles it).
//
//   orvi_host_lock_bench lock [PAIRS]
//       one uncontended lock and release, the median of five rounds: "lock NS ns"
//   orvi_host_lock_bench hold MS HELD
//       takes the lock, writes HELD, sleeps MS milliseconds (alive, not running), gives it back
//   orvi_host_lock_bench wait
//       takes the lock behind such a holder: "waited MS cpu MS", the CPU time this process used
//       meanwhile
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/resource.h>
#endif

#include "platform/platform.h"

namespace {

double cpu_ms() {
#if defined(_WIN32)
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    const auto units = [](const FILETIME& time) {
        return static_cast<double>(uint64_t{time.dwHighDateTime} << 32 | time.dwLowDateTime);
    };
    return (units(kernel) + units(user)) / 1e4;
#else
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3 + usage.ru_stime.tv_sec * 1e3 +
           usage.ru_stime.tv_usec / 1e3;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "lock") {
        const uint32_t pairs = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 2000000;
        std::vector<double> times;
        for (int round = 0; round < 5; ++round) {
            const auto begin = std::chrono::steady_clock::now();
            for (uint32_t i = 0; i < pairs; ++i) {
                zik_task_lock();
                zik_task_free();
            }
            const auto end = std::chrono::steady_clock::now();
            times.push_back(std::chrono::duration<double, std::nano>(end - begin).count() / pairs);
        }
        std::sort(times.begin(), times.end());
        std::printf("lock %.1f ns\n", times[times.size() / 2]);
        return 0;
    }
    if (mode == "hold" && argc == 4) {
        zik_task_lock();
        std::ofstream(argv[3]) << "held\n";
        std::this_thread::sleep_for(std::chrono::milliseconds(std::strtoul(argv[2], nullptr, 10)));
        zik_task_free();
        return 0;
    }
    if (mode == "wait") {
        const double cpu_before = cpu_ms();
        const auto begin = std::chrono::steady_clock::now();
        zik_task_lock();
        const auto waited = std::chrono::steady_clock::now() - begin;
        zik_task_free();
        std::printf("waited %.0f cpu %.1f\n",
                    std::chrono::duration<double, std::milli>(waited).count(), cpu_ms() - cpu_before);
        return 0;
    }
    std::fprintf(stderr, "usage: orvi_host_lock_bench lock [PAIRS] | hold MS HELD | wait\n");
    return 2;
}
