// The same two figures on every host, so that the Win32 build under Wine and the Linux build can
// be set side by side in one run (bench/hosts/compare_hosts.sh): the steady churn on HEAP1's
// general heap (64 live buffers in a ring, sizes uniform in 1 KB to 64 KB from a fixed seed; one
// release and one allocation per pair; debug output off) and one uncontended lock and release
// of the task lock. Google Benchmark has no Win32 build here, so this program times itself: the
// median of five rounds, each long enough for the clock.
//
//   ORVI_SYSTEM=NAME orvi_host_bench [PAIRS]
// runs on device NAME, power-cycled before and after, and prints
// "host HOST churn NS ns/pair lock NS ns".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/platform.h"
#include "wce_orvi.h"

namespace {

constexpr uint32_t live = 64;
constexpr int rounds = 5;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

template <typename Work>
double nanoseconds_per(uint32_t count, Work work) {
    const auto begin = std::chrono::steady_clock::now();
    work();
    const auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(end - begin).count() / count;
}

}  // namespace

int main(int argc, char** argv) {
    const uint32_t pairs = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 20000;
    // The device this process attached to at load (ORVI_SYSTEM), made fresh.
    const std::string device = host::system_name();
    setenv("ORVI_DEBUG", "off", 1);
    host::power_cycle(device);
    if (!host::attach(device) || orvi_boot_init() != 1) {
        std::fprintf(stderr, "orvi_host_bench: cannot start device %s\n", device.c_str());
        return 1;
    }
    std::mt19937 random(20240613);
    std::uniform_int_distribution<uint32_t> size_of(1024, 64 * 1024);
    std::vector<uint32_t> sizes(4096);
    for (uint32_t& size : sizes) size = size_of(random);

    std::vector<uint32_t> ring(live);
    uint32_t next = 0;
    for (uint32_t& buffer : ring) buffer = orvi_malloc(sizes[next++ % sizes.size()], 0);
    bool refused = false;
    std::vector<double> churn;
    std::vector<double> lock;
    for (int round = 0; round < rounds; ++round) {
        churn.push_back(nanoseconds_per(pairs, [&] {
            for (uint32_t i = 0; i < pairs; ++i) {
                uint32_t& slot = ring[next % live];
                orvi_free(slot);
                slot = orvi_malloc(sizes[next++ % sizes.size()], 0);
                refused = refused || slot == 0;
            }
        }));
        lock.push_back(nanoseconds_per(pairs, [&] {
            for (uint32_t i = 0; i < pairs; ++i) {
                zik_task_lock();
                zik_task_free();
            }
        }));
    }
    for (uint32_t buffer : ring) orvi_free(buffer);
    host::power_cycle(device);
    if (refused) {
        std::fprintf(stderr, "orvi_host_bench: an allocation was refused during the churn\n");
        return 1;
    }
    std::printf("host %s churn %.1f ns/pair lock %.1f ns\n", ORVI_HOST_NAME, median(churn),
                median(lock));
    return 0;
}
