// Entry of orvi_bench: puts the process on a simulated device of its own with debug output off,
// runs the registered benchmarks, and closes with one summary line per scenario that compares
// each allocator's time per operation with the reference allocator's.
//
// Benchmarks are named "<scenario>/<allocator>"; the reference allocator is "glibc".

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>

#include "bench_support.h"
#include "platform/linux/host.h"
#include "wce_orvi.h"

namespace orvi_bench {

namespace {
std::string device_name;
}

const std::string& device() { return device_name; }

std::vector<uint32_t> size_sequence(size_t count, uint32_t low, uint32_t high, uint32_t seed) {
    std::mt19937 generator(seed);  // mt19937's output is fixed by the standard
    std::vector<uint32_t> sizes(count);
    const uint32_t span = high - low + 1;
    for (uint32_t& size : sizes) size = low + static_cast<uint32_t>(generator() % span);
    return sizes;
}

}  // namespace orvi_bench

namespace {

constexpr const char* reference_allocator = "glibc";

// Time per iteration in nanoseconds of every finished benchmark, by scenario and allocator.
// With repetitions the mean stands for the benchmark.
using Results = std::map<std::string, std::map<std::string, double>>;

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
            const bool aggregate = run.run_type == benchmark::BenchmarkReporter::Run::RT_Aggregate;
            if (aggregate && run.aggregate_name != "mean") continue;
            const std::string name = run.run_name.function_name;
            const size_t slash = name.find('/');
            if (slash == std::string::npos) continue;
            const double ns = run.GetAdjustedRealTime() /
                              benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
            auto& slot = results_[name.substr(0, slash)][name.substr(slash + 1)];
            if (aggregate || slot == 0) slot = ns;
        }
    }

private:
    Results& results_;
};

void print_summary(const Results& results, FILE* out) {
    for (const auto& [scenario, allocators] : results) {
        const auto reference = allocators.find(reference_allocator);
        for (const auto& [allocator, ns] : allocators) {
            if (allocator == reference_allocator) continue;
            std::fprintf(out, "summary %s: %s %.1f ns/op", scenario.c_str(), allocator.c_str(), ns);
            if (reference != allocators.end() && reference->second > 0) {
                std::fprintf(out, ", %s %.1f ns/op, ratio %s/%s %.2f", reference_allocator,
                             reference->second, allocator.c_str(), reference_allocator,
                             ns / reference->second);
            }
            std::fprintf(out, "\n");
        }
    }
}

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

}  // namespace

int main(int argc, char** argv) {
    const bool json = flag_value(argc, argv, "format", "console") == "json";
    const auto options = console_options(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    // Debug output would dominate the timings; "off" formats nothing at all.
    setenv("ORVI_DEBUG", "off", 1);
    orvi_bench::device_name = "bench" + std::to_string(getpid());
    if (!host::attach(orvi_bench::device_name)) return 1;
    host::reload_environment();
    if (orvi_boot_init() != 1) {
        std::fprintf(stderr, "orvi_bench: the library did not start on device %s\n",
                     orvi_bench::device_name.c_str());
        host::power_cycle(orvi_bench::device_name);
        return 1;
    }

    Results results;
    if (json) {
        CapturingReporter<benchmark::JSONReporter> reporter(results);
        benchmark::RunSpecifiedBenchmarks(&reporter);
        print_summary(results, stderr);  // keep standard output valid JSON
    } else {
        CapturingReporter<benchmark::ConsoleReporter> reporter(results, options);
        benchmark::RunSpecifiedBenchmarks(&reporter);
        std::fflush(stdout);
        print_summary(results, stdout);
    }
    benchmark::Shutdown();
    host::power_cycle(orvi_bench::device_name);
    return 0;
}
