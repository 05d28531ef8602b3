// Entry of orvi_bench: puts the process on a simulated device of its own with debug output off,
// loads the peers, registers every scenario for ours and each peer, runs them, and closes with
// the summary: one line per scenario comparing ours with each peer measured in the same run, and
// one line per target.
//
// Benchmarks are named "<scenario>/<allocator>" (plus "/<argument>"). The first argument
// --contention-worker or --count-worker runs one of the helper modes instead (see
// contention_bench.cpp and steady_state_bench.cpp).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "bench_support.h"
#include "platform/host.h"

namespace {

using orvi_bench::Results;

template <typename Base>
class CapturingReporter : public Base {
public:
    template <typename... BaseArgs>
    explicit CapturingReporter(Results& results, BaseArgs... base_args)
        : Base(base_args...), results_(results) {}

    void ReportRuns(const std::vector<benchmark::BenchmarkReporter::Run>& runs) override {
        Base::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            // With repetitions the median stands for the benchmark: one slow or fast repetition on
            // a shared host moves it least.
            const bool aggregate = run.run_type == benchmark::BenchmarkReporter::Run::RT_Aggregate;
            if (aggregate && run.aggregate_name != "median") continue;
            std::string name = run.run_name.function_name;
            if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
            auto found = results_.find(name);
            // The first repetition stands in until the median comes.
            if (found != results_.end() && !aggregate) continue;
            orvi_bench::RunResult& result = results_[name];
            result.ns_per_iteration =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
            result.iterations = static_cast<double>(run.iterations);
            result.counters.clear();
            for (const auto& [counter, value] : run.counters) result.counters[counter] = value.value;
        }
    }

private:
    Results& results_;
};

// The value of --benchmark_<name>=VALUE on the command line, or `fallback`. Our reporters are
// made here, so the output flags that Google Benchmark would apply to its own are read here.
std::string flag_value(int argc, char** argv, const std::string& name, const char* fallback) {
    const std::string prefix = "--benchmark_" + name + "=";
    std::string value = fallback;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) value = argv[i] + prefix.size();
    }
    return value;
}

benchmark::ConsoleReporter::OutputOptions console_options(int argc, char** argv) {
    const std::string color = flag_value(argc, argv, "color", "auto");
    const bool colored = color == "auto" ? isatty(STDOUT_FILENO) != 0
                                         : color == "true" || color == "yes" || color == "1";
    return colored ? benchmark::ConsoleReporter::OO_ColorTabular
                   : benchmark::ConsoleReporter::OO_Tabular;
}

// jemalloc's thread-local storage must be placed in the static TLS surplus when it is loaded
// with dlopen; glibc's default surplus is too small for it. The tunable that enlarges it is
// read when the process starts, so the program starts itself again once with it set.
void make_room_for_peer_tls(char** argv) {
    constexpr const char* tunable = "glibc.rtld.optional_static_tls";
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (tunables != nullptr && std::strstr(tunables, tunable) != nullptr) return;
    std::string value = tunables != nullptr && *tunables != 0 ? std::string(tunables) + ":" : "";
    value += std::string(tunable) + "=16384";
    setenv("GLIBC_TUNABLES", value.c_str(), 1);
    execv(orvi_bench::self_path().c_str(), argv);
    // Not started again: go on; the peers that cannot be loaded say so.
}

std::string load_average() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// The library attaches the process to a device when it is loaded, before main: to the one
// ORVI_SYSTEM names, "default" when it is unset, which another build may have made and this one
// then refuses. This runs before that attach (a constructor of higher priority in the same
// program) and points it at a device of the run's own. Helpers keep the run's device, which
// their environment names.
__attribute__((constructor(101))) void own_device_at_load() {
    if (std::getenv(orvi_bench::helper_marker) != nullptr) return;
    setenv("ORVI_SYSTEM", orvi_bench::format("bench%d-0", static_cast<int>(getpid())).c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--contention-worker") == 0) {
        return orvi_bench::contention_worker(argc, argv);
    }
    if (argc > 1 && std::strcmp(argv[1], "--count-worker") == 0) {
        return orvi_bench::count_worker(argc, argv);
    }
    if (argc > 1 && std::strcmp(argv[1], "--record-worker") == 0) {
        return orvi_bench::record_worker(argc, argv);
    }
    make_room_for_peer_tls(argv);

    const bool json = flag_value(argc, argv, "format", "console") == "json";
    const auto options = console_options(argc, argv);
    // Half a second per automatically timed benchmark keeps the whole run to about a minute and
    // a half, whatever the library's own default; a --benchmark_min_time given on the command
    // line comes later and wins.
    std::vector<char*> arguments(argv, argv + argc);
    std::string min_time = "--benchmark_min_time=0.5";
    arguments.insert(arguments.begin() + 1, min_time.data());
    int argument_count = static_cast<int>(arguments.size());
    benchmark::Initialize(&argument_count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(argument_count, arguments.data())) return 1;

    // Debug output would dominate the timings; "off" formats nothing at all.
    setenv("ORVI_DEBUG", "off", 1);
    host::reload_environment();
    orvi_bench::adopt_device(host::system_name());  // the device of the attach at load
    if (!orvi_bench::fresh_device()) return 1;

    std::vector<std::string> peers;
    if (!orvi_bench::load_peers(peers)) {
        for (const std::string& line : peers) std::fprintf(stderr, "orvi_bench: %s\n", line.c_str());
        host::power_cycle(orvi_bench::device());
        return 1;
    }
    const std::string load_before = load_average();

    const auto everyone = orvi_bench::allocators();
    orvi_bench::register_churn(everyone);
    orvi_bench::register_growth(everyone);
    orvi_bench::register_next_fit(everyone);
    orvi_bench::register_capacity(everyone);
    orvi_bench::register_contention(orvi_bench::allocators({"glibc"}));
    orvi_bench::register_startup();
    orvi_bench::register_steady_state();
    orvi_bench::register_watch_cost();
    orvi_bench::register_image_read();
    orvi_bench::register_record_cost();

    Results results;
    FILE* out = json ? stderr : stdout;  // keep standard output valid JSON
    if (json) {
        CapturingReporter<benchmark::JSONReporter> reporter(results);
        benchmark::RunSpecifiedBenchmarks(&reporter);
    } else {
        CapturingReporter<benchmark::ConsoleReporter> reporter(results, options);
        benchmark::RunSpecifiedBenchmarks(&reporter);
        std::fflush(stdout);
    }

    orvi_bench::Summary summary(results, out);
    summary.line("machine: nproc %ld, load average %s at the start, %s at the end",
                 sysconf(_SC_NPROCESSORS_ONLN), load_before.c_str(), load_average().c_str());
    for (const std::string& line : peers) summary.line("peer %s", line.c_str());
    orvi_bench::summarize_churn(summary);
    orvi_bench::summarize_growth(summary);
    orvi_bench::summarize_next_fit(summary);
    orvi_bench::summarize_capacity(summary);
    orvi_bench::summarize_contention(summary);
    orvi_bench::summarize_startup(summary);
    orvi_bench::summarize_steady_state(summary);
    orvi_bench::summarize_watch_cost(summary);
    orvi_bench::summarize_image_read(summary);
    orvi_bench::summarize_record_cost(summary);
    summary.print_targets();

    benchmark::Shutdown();
    host::power_cycle(orvi_bench::device());
    return 0;
}
