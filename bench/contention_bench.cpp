// Contention: 1, 2, 4 and 8 real processes churning on one device at the same time.
//
// Each process is this program started again (fork + exec) in its worker mode, attached to the
// run's device, with a client id of its own among the attribute-1 ids, so all of them allocate
// from HEAP1's general heap under the one task lock of the device. A worker fills a ring of 16
// live buffers (sizes 1 KB to 64 KB from a fixed sequence of its own: 8 rings of 64 would not
// fit in 8 MB), reports ready, waits for the start signal (its standard input closing), then
// runs free + malloc pairs for one second. It reads the monotonic clock once per pair and puts
// the time between two reads (one pair) into a log-linear histogram (16 steps per power of two,
// within 3%), from which it reports its p50 and p99.
//
// The aggregate throughput is the sum of the workers' pairs per second. Each process count runs
// three rounds, and every figure reported comes from the round of median throughput. A process
// starves when it completes fewer than a quarter of the pairs of the busiest one.
//
// glibc runs the same workers for reference; each of its processes has a heap of its own, so
// nothing is shared between them.

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "bench_support.h"
#include "heap_manager/heap_check.h"
#include "heap_manager/shared_state.h"
#include "platform/host.h"
#include "wce_orvi.h"

namespace orvi_bench {

namespace {

constexpr uint32_t worker_ids[] = {0, 1, 4, 5, 6, 7, 8, 13};
constexpr int process_counts[] = {1, 2, 4, 8};
constexpr uint32_t duration_ms = 1000;
// Rounds of each process count; the throughput reported is their median, since one round to the
// next on a shared host differs by more than the effects measured.
constexpr int rounds = 3;
constexpr size_t worker_live = 16;
constexpr uint32_t worker_seed = 4242;
constexpr double starving_share = 0.25;

uint64_t now_ns() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// Values below 16 are exact; above, each power of two is cut into 16 equal steps.
class Histogram {
public:
    void add(uint64_t value) {
        ++counts_[index(value)];
        ++total_;
    }
    // The middle of the step that holds the value at quantile q.
    double quantile(double q) const {
        const uint64_t rank = std::max<uint64_t>(1, static_cast<uint64_t>(q * total_ + 0.5));
        uint64_t seen = 0;
        for (unsigned i = 0; i < buckets; ++i) {
            seen += counts_[i];
            if (seen >= rank) return middle(i);
        }
        return 0;
    }

private:
    static constexpr unsigned sub_bits = 4;
    static constexpr unsigned steps = 1u << sub_bits;
    static constexpr unsigned buckets = 64 * steps;

    static unsigned index(uint64_t value) {
        if (value < steps) return static_cast<unsigned>(value);
        const unsigned top = 63 - static_cast<unsigned>(__builtin_clzll(value));
        const unsigned step = static_cast<unsigned>(value >> (top - sub_bits)) & (steps - 1);
        return (top - sub_bits + 1) * steps + step;
    }
    static double middle(unsigned i) {
        if (i < steps) return i;
        const unsigned top = i / steps + sub_bits - 1;
        const double width = static_cast<double>(uint64_t{1} << (top - sub_bits));
        return (steps + i % steps) * width + width / 2;
    }

    uint64_t counts_[buckets] = {};
    uint64_t total_ = 0;
};

struct WorkerResult {
    double pairs = 0, refused = 0, elapsed_ns = 0, p50_ns = 0, p99_ns = 0, longest_ns = 0;
};

void contention(benchmark::State& run, const Allocator* allocator, int processes) {
    const bool ours = allocator == &orvi();
    if (ours && !fresh_device()) {
        run.SkipWithError("no fresh device");
        return;
    }
    // One entry per round: the workers' results.
    std::vector<std::vector<WorkerResult>> rounds_run;
    for (auto _ : run) {
        std::vector<WorkerResult>& results = rounds_run.emplace_back();
        std::vector<Helper> helpers(static_cast<size_t>(processes));
        bool started = true;
        for (int i = 0; i < processes && started; ++i) {
            started = start_helper({"--contention-worker", allocator->name, device(),
                                    std::to_string(worker_ids[i]), std::to_string(duration_ms),
                                    std::to_string(i)},
                                   {}, helpers[static_cast<size_t>(i)]);
        }
        std::string line;
        for (Helper& helper : helpers) {
            if (helper.pid < 0) continue;
            if (!read_line(helper, line) || line != "ready") started = false;
        }
        // The start signal: every worker's standard input closes, one right after the other.
        for (Helper& helper : helpers) {
            if (helper.start_fd >= 0) close(helper.start_fd);
            helper.start_fd = -1;
        }
        bool ok = started;
        for (Helper& helper : helpers) {
            if (helper.pid < 0) continue;
            std::string output;
            const int code = finish_helper(helper, output);
            const auto fields = parse_fields(output);
            if (code != 0 || fields.count("pairs") == 0) {
                ok = false;
                continue;
            }
            results.push_back({fields.at("pairs"), fields.at("refused"), fields.at("elapsed_ns"),
                               fields.at("p50_ns"), fields.at("p99_ns"), fields.at("longest_ns")});
        }
        run.SetIterationTime(duration_ms / 1000.0);
        if (!ok) {
            run.SkipWithError("a worker did not start or did not report");
            return;
        }
    }
    if (ours) {
        for (int i = 0; i < processes; ++i) {
            if (::state().id_total[worker_ids[i]] != 0) {
                run.SkipWithError("a worker's client still holds bytes");
                return;
            }
        }
        const heap_check_result check = heap_check_device();
        if (!check.sound) {
            run.SkipWithError((std::string("heap check: ") + check.message).c_str());
            return;
        }
    }
    const auto round_rate = [](const std::vector<WorkerResult>& results) {
        double rate = 0;
        for (const WorkerResult& result : results) rate += result.pairs / (result.elapsed_ns / 1e9);
        return rate;
    };
    // Every figure comes from the round of median throughput.
    std::sort(rounds_run.begin(), rounds_run.end(),
              [&](const auto& a, const auto& b) { return round_rate(a) < round_rate(b); });
    const std::vector<WorkerResult>& results = rounds_run[rounds_run.size() / 2];
    const double rate = round_rate(results);
    double refused = 0;
    double min_pairs = results.front().pairs, max_pairs = 0;
    double p50_min = results.front().p50_ns, p50_max = 0, p99_min = results.front().p99_ns,
           p99_max = 0, longest = 0;
    for (const WorkerResult& result : results) {
        longest = std::max(longest, result.longest_ns);
        refused += result.refused;
        min_pairs = std::min(min_pairs, result.pairs);
        max_pairs = std::max(max_pairs, result.pairs);
        p50_min = std::min(p50_min, result.p50_ns);
        p50_max = std::max(p50_max, result.p50_ns);
        p99_min = std::min(p99_min, result.p99_ns);
        p99_max = std::max(p99_max, result.p99_ns);
    }
    run.counters["pairs_per_s"] = rate;
    run.counters["min_pairs"] = min_pairs;
    run.counters["max_pairs"] = max_pairs;
    run.counters["p50_min_ns"] = p50_min;
    run.counters["p50_max_ns"] = p50_max;
    run.counters["p99_min_ns"] = p99_min;
    run.counters["p99_max_ns"] = p99_max;
    run.counters["refused"] = refused;
    run.counters["longest_ns"] = longest;
}

}  // namespace

int contention_worker(int argc, char** argv) {
    if (argc < 7) return 2;
    const std::string name = argv[2];
    const std::string system = argv[3];
    const uint32_t id = static_cast<uint32_t>(std::atoi(argv[4]));
    const uint64_t duration = static_cast<uint64_t>(std::atoi(argv[5])) * 1000000u;
    const uint32_t index = static_cast<uint32_t>(std::atoi(argv[6]));
    const Allocator* allocator = nullptr;
    if (name == "orvi") {
        if (host::system_name() != system || orvi_boot_init() != 1) return 3;
        set_orvi_client(id);
        allocator = &orvi();
    } else {
        std::vector<std::string> report;
        load_peers(report);
        allocator = find_peer(name);
    }
    if (allocator == nullptr) return 3;

    const std::vector<uint32_t> sizes = size_sequence(4096, 1024, 64 * 1024, worker_seed + index);
    Histogram histogram;
    uint64_t pairs = 0, refused = 0, elapsed = 0, longest = 0;
    {
        Ring ring(*allocator, sizes, worker_live);
        if (!ring.fill()) return 4;
        std::printf("ready\n");
        std::fflush(stdout);
        char signal;
        while (read(STDIN_FILENO, &signal, 1) > 0) {
        }
        const uint64_t start = now_ns();
        uint64_t last = start;
        while (last - start < duration) {
            if (!ring.step()) ++refused;
            const uint64_t now = now_ns();
            histogram.add(now - last);
            longest = std::max(longest, now - last);
            last = now;
            ++pairs;
        }
        elapsed = last - start;
    }
    std::printf("pairs=%llu refused=%llu elapsed_ns=%llu p50_ns=%.0f p99_ns=%.0f longest_ns=%llu\n",
                static_cast<unsigned long long>(pairs), static_cast<unsigned long long>(refused),
                static_cast<unsigned long long>(elapsed), histogram.quantile(0.50),
                histogram.quantile(0.99), static_cast<unsigned long long>(longest));
    return 0;
}

void register_contention(const std::vector<const Allocator*>& allocators) {
    for (const Allocator* allocator : allocators) {
        for (const int processes : process_counts) {
            benchmark::RegisterBenchmark(format("contention/%s/%d", allocator->name, processes).c_str(),
                                         contention, allocator, processes)
                ->Unit(benchmark::kMillisecond)
                ->UseManualTime()
                ->Iterations(rounds);
        }
    }
}

void summarize_contention(Summary& summary) {
    double single = 0, eight = 0;
    for (const char* name : {"orvi", "glibc"}) {
        for (const int processes : process_counts) {
            const std::string run = format("contention/%s/%d", name, processes);
            double rate = 0, low = 0, high = 0, p50a = 0, p50b = 0, p99a = 0, p99b = 0, refused = 0;
            if (!summary.counter(run, "pairs_per_s", rate)) continue;
            summary.counter(run, "min_pairs", low);
            summary.counter(run, "max_pairs", high);
            summary.counter(run, "p50_min_ns", p50a);
            summary.counter(run, "p50_max_ns", p50b);
            summary.counter(run, "p99_min_ns", p99a);
            summary.counter(run, "p99_max_ns", p99b);
            summary.counter(run, "refused", refused);
            double longest = 0;
            summary.counter(run, "longest_ns", longest);
            summary.line("contention/%d: %s %.2f M pairs/s in all, per process p50 %.0f-%.0f ns, "
                         "p99 %.0f-%.0f ns, longest pair %.0f us, pairs min/max %.2f%s%s",
                         processes, name, rate / 1e6, p50a, p50b, p99a, p99b, longest / 1e3,
                         low / high,
                         refused > 0 ? format(", %.0f refused", refused).c_str() : "",
                         std::string(name) == "glibc" ? " (a heap per process)" : "");
            if (std::string(name) == "orvi" && processes == 1) single = rate;
            if (std::string(name) == "orvi" && processes == 8) eight = rate;
        }
    }
    for (const char* name : {"orvi", "glibc"}) {
        double one = 0, all = 0;
        if (summary.counter(format("contention/%s/1", name), "pairs_per_s", one) &&
            summary.counter(format("contention/%s/8", name), "pairs_per_s", all) && one > 0) {
            summary.line("contention: %s throughput of 8 processes / of 1 %.2f", name, all / one);
        }
    }
    const bool measured = single > 0 && eight > 0;
    summary.target("contention 8 processes >= 0.5x the throughput of one", measured,
                   eight >= 0.5 * single, format("8/1 %.2f", measured ? eight / single : 0));
    // The least fair of the runs with more than one process.
    double worst = 2;
    int worst_processes = 0;
    for (const int processes : process_counts) {
        double low = 0, high = 0;
        const std::string run = format("contention/orvi/%d", processes);
        if (processes == 1 || !summary.counter(run, "min_pairs", low) ||
            !summary.counter(run, "max_pairs", high) || high <= 0) {
            continue;
        }
        if (low / high < worst) {
            worst = low / high;
            worst_processes = processes;
        }
    }
    summary.target("contention no process starves (per-process pairs min/max >= 0.25)",
                   worst_processes != 0, worst >= starving_share,
                   format("worst min/max %.2f with %d processes", worst, worst_processes));
}

}  // namespace orvi_bench
