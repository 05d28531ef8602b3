// The churn through the library as it ships, on every host, so that the Win32 DLL under Wine and
// libwce_orvi.so can be set side by side in one run (bench/hosts/compare_hosts.sh): HEAP1's
// general heap, one release and one allocation per pair, sizes uniform in 1 KB to 64 KB from a
// fixed seed. This program is a client like any other: it links wce_orvi.dll or libwce_orvi.so,
// which attaches it at load to the device ORVI_SYSTEM names (the script power-cycles it and
// turns the debug output off). Google Benchmark has no Win32 build here, so it times itself.
//
//   orvi_host_bench [PAIRS]
//       64 live buffers in a ring; the median of five rounds of PAIRS pairs:
//       "host HOST churn NS ns/pair"
//   orvi_host_bench share ID MS READY GO [timed]
//       16 live buffers for client ID; writes the file READY.ID, waits until the file GO exists,
//       then churns for MS milliseconds: "pairs N longest_us US" (timed: the clock read after
//       every pair)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "wce_orvi.h"

namespace {

constexpr int rounds = 5;

struct churn {
    std::vector<uint32_t> sizes;
    std::vector<uint32_t> ring;
    uint32_t next = 0;
    uint32_t id = 0;
    bool refused = false;

    churn(uint32_t live, uint32_t client, uint32_t seed) : sizes(4096), ring(live), id(client) {
        std::mt19937 random(seed);
        std::uniform_int_distribution<uint32_t> size_of(1024, 64 * 1024);
        for (uint32_t& size : sizes) size = size_of(random);
        for (uint32_t& buffer : ring) buffer = orvi_malloc(sizes[next++ % sizes.size()], id);
    }
    ~churn() {
        for (uint32_t buffer : ring) orvi_free(buffer);
    }
    void pair() {
        uint32_t& slot = ring[next % ring.size()];
        orvi_free(slot);
        slot = orvi_malloc(sizes[next++ % sizes.size()], id);
        refused = refused || slot == 0;
    }
};

int run_churn(uint32_t pairs) {
    if (orvi_boot_init() != 1) {
        std::fprintf(stderr, "orvi_host_bench: the library did not start\n");
        return 1;
    }
    churn work(64, 0, 20240613);
    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
        const auto begin = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < pairs; ++i) work.pair();
        const auto end = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double, std::nano>(end - begin).count() / pairs);
    }
    if (work.refused) {
        std::fprintf(stderr, "orvi_host_bench: an allocation was refused during the churn\n");
        return 1;
    }
    std::sort(times.begin(), times.end());
    std::printf("host %s churn %.1f ns/pair\n", ORVI_HOST_NAME, times[times.size() / 2]);
    return 0;
}

int run_share(uint32_t id, uint32_t ms, const std::string& ready, const std::string& go,
              bool timed) {
    if (orvi_boot_init() != 1) return 1;
    churn work(16, id, 4242 + id);
    // A file of its own: appends of several processes to one file may lose a line under Wine.
    std::ofstream(ready + "." + std::to_string(id)) << "ready\n";
    while (!std::filesystem::exists(go)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::milliseconds(ms);
    auto last = start;
    std::chrono::steady_clock::duration longest{};
    uint64_t pairs = 0;
    // Timed: the clock once per pair, as the workers of bench/contention_bench.cpp read it, and
    // the longest pair (how long this process waited). Otherwise once per 64 pairs: the clock
    // costs far more under Wine than on Linux, and would slow one process more than eight.
    const int pairs_per_look = timed ? 1 : 64;
    while (last < end) {
        for (int i = 0; i < pairs_per_look; ++i) work.pair();
        const auto now = std::chrono::steady_clock::now();
        longest = std::max(longest, now - last);
        last = now;
        pairs += pairs_per_look;
    }
    std::printf("pairs %llu longest_us %.0f\n", static_cast<unsigned long long>(pairs),
                std::chrono::duration<double, std::micro>(longest).count());
    return work.refused ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if ((argc == 6 || argc == 7) && std::string(argv[1]) == "share") {
        return run_share(static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)),
                         static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)), argv[4], argv[5],
                         argc == 7 && std::string(argv[6]) == "timed");
    }
    return run_churn(argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 200000);
}
