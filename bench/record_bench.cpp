// What the record of decisions costs the steady churn.
//
// record_cost: the churn of churn/orvi (64 live buffers of 1 KB to 64 KB on HEAP1's general
// heap, one release + allocation per pair) timed in helper processes, alternately this program
// and orvi_bench_unrecorded, the same program built from library objects that leave the record
// out (ORVI_WITHOUT_DECISION_RECORD). Each helper runs on a fresh device of its own, settles for
// 10,000 pairs and times 400,000. Seven rounds of each; the medians are compared. Every pair
// writes two events (the release and the allocation), so the difference is what two events
// cost. Target: with the record at most 1.10 times without it.

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "bench_support.h"
#include "heap_manager/shared_state.h"
#include "platform/host.h"
#include "wce_orvi.h"

#ifndef ORVI_BENCH_UNRECORDED_PATH
#error "ORVI_BENCH_UNRECORDED_PATH names the benchmark program built without the record"
#endif

namespace orvi_bench {

namespace {

constexpr int rounds = 7;
constexpr uint64_t timed_pairs = 400000;
constexpr uint64_t settle_pairs = 10000;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// One helper run of `program`: its time per pair, and whether its device recorded the pairs.
bool time_churn(const std::string& program, double& ns_per_pair, bool& recorded) {
    const std::string name = new_device_name();
    Helper helper;
    if (!start_helper({"--record-worker", name, std::to_string(timed_pairs)}, {}, helper, program)) {
        return false;
    }
    std::string output;
    const int code = finish_helper(helper, output);
    host::power_cycle(name);
    std::map<std::string, double> fields = parse_fields(output);
    if (code != 0 || fields.count("ns_per_pair") == 0) return false;
    ns_per_pair = fields["ns_per_pair"];
    recorded = fields["recorded"] >= 2.0 * timed_pairs;
    return true;
}

void record_cost(benchmark::State& run) {
    std::vector<double> with, without;
    bool with_recorded = true, without_recorded = false;
    for (auto _ : run) {
        for (int round = 0; round < rounds; ++round) {
            double ns = 0;
            bool recorded = false;
            if (!time_churn(self_path(), ns, recorded)) {
                run.SkipWithError("the helper with the record failed");
                return;
            }
            with.push_back(ns);
            with_recorded = with_recorded && recorded;
            if (!time_churn(ORVI_BENCH_UNRECORDED_PATH, ns, recorded)) {
                run.SkipWithError("the helper without the record failed");
                return;
            }
            without.push_back(ns);
            without_recorded = without_recorded || recorded;
        }
    }
    if (!with_recorded || without_recorded) {
        run.SkipWithError("the variants did not record as built");
        return;
    }
    run.counters["with_ns"] = median(with);
    run.counters["without_ns"] = median(without);
    run.counters["with_min_ns"] = *std::min_element(with.begin(), with.end());
    run.counters["without_min_ns"] = *std::min_element(without.begin(), without.end());
    run.counters["ratio"] = median(with) / median(without);
}

}  // namespace

int record_worker(int argc, char** argv) {
    if (argc < 4) return 2;
    if (!host::attach(argv[2]) || orvi_boot_init() != 1) return 3;
    const uint64_t pairs = std::strtoull(argv[3], nullptr, 10);
    // The sizes of churn/orvi, or from SMALLEST bytes up to the same 64 KB.
    const uint32_t smallest = argc > 4 ? static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)) : 0;
    const std::vector<uint32_t> sizes =
        smallest == 0 ? churn_sizes() : size_sequence(4096, smallest, 64 * 1024, 20240613);
    Ring ring(orvi(), sizes, churn_live);
    if (!ring.fill()) return 4;
    for (uint64_t i = 0; i < settle_pairs; ++i) ring.step();
    const uint64_t written = ::state().decisions.written;
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < pairs; ++i) {
        if (!ring.step()) return 4;
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    std::printf("ns_per_pair=%.2f recorded=%llu\n", ns / static_cast<double>(pairs),
                static_cast<unsigned long long>(::state().decisions.written - written));
    return 0;
}

void register_record_cost() {
    benchmark::RegisterBenchmark("record_cost/orvi", record_cost)->Unit(benchmark::kMillisecond)->Iterations(1);
}

void summarize_record_cost(Summary& summary) {
    double with = 0, without = 0, ratio = 0, with_min = 0, without_min = 0;
    const bool measured = summary.counter("record_cost/orvi", "ratio", ratio) &&
                          summary.counter("record_cost/orvi", "with_ns", with) &&
                          summary.counter("record_cost/orvi", "without_ns", without) &&
                          summary.counter("record_cost/orvi", "with_min_ns", with_min) &&
                          summary.counter("record_cost/orvi", "without_min_ns", without_min);
    if (measured) {
        summary.line("record_cost: churn with the record %.1f ns/pair, without %.1f ns/pair (medians of %d "
                     "runs each; fastest %.1f and %.1f), ratio %.3f",
                     with, without, rounds, with_min, without_min, ratio);
    }
    summary.target("record_cost churn with the record <= 1.10x without it", measured, ratio <= 1.10,
                   format("%.3f", ratio));
}

}  // namespace orvi_bench
