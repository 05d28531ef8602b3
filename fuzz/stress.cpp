// Seeded, deterministic stress run of the API-sequence model check: rounds of generated calls,
// each on a fresh device, until an operation count or a time limit is reached. The same seed
// gives the same calls. A divergence writes the round's input where the regression test finds it
// (fuzz/regressions/) and fails the run.
//
//   orvi_stress [--seed N] [--calls N] [--seconds N] [--round-bytes N] [--save-dir DIR] [--trace]
//   orvi_stress --replay FILE [--trace]     runs one saved input (a regression, a fuzz crash)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "api_sequence.h"

namespace {

// Base 0 lets the prefix choose the radix: "0x10" gives 16 and "010" gives 8. The whole text must
// be consumed, so an empty value or "12k" ends the process with status 2.
unsigned long long number(const char* text, const char* what) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 0);
    if (end == text || *end != 0) {
        std::fprintf(stderr, "orvi_stress: %s wants a number, not '%s'\n", what, text);
        std::exit(2);
    }
    return value;
}

}  // namespace

// The exit status is 0 when no divergence was found, 1 on a divergence, and 2 for a bad command
// line or an unreadable replay file.
int main(int argc, char** argv) {
    unsigned long long seed = 20240601;
    unsigned long long max_calls = 200000;
    unsigned long long max_seconds = 60;
    unsigned long long round_bytes = 4096;
    std::string save_dir = ORVI_FUZZ_REGRESSION_DIR;
    orvi_fuzz::options how;
    std::string replay;
    for (int i = 1; i < argc; ++i) {
        const char* option = argv[i];
        // The one option without a value, so it is tested before a value is looked up; otherwise a
        // trailing --trace would end in the usage message.
        if (std::strcmp(option, "--trace") == 0) {
            how.trace = true;  // every call to standard error
            continue;
        }
        // Null when the option is the last argument, which also sends a lone unknown option such
        // as --help to the usage text.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (value == nullptr) {
            std::fprintf(stderr,
                         "usage: orvi_stress [--seed N] [--calls N] [--seconds N] "
                         "[--round-bytes N] [--save-dir DIR] [--trace] [--replay FILE]\n");
            return 2;
        }
        if (std::strcmp(option, "--seed") == 0)
            seed = number(value, option);
        else if (std::strcmp(option, "--calls") == 0)
            max_calls = number(value, option);
        else if (std::strcmp(option, "--seconds") == 0)
            max_seconds = number(value, option);
        else if (std::strcmp(option, "--round-bytes") == 0)
            round_bytes = number(value, option);
        else if (std::strcmp(option, "--save-dir") == 0)
            save_dir = value;
        else if (std::strcmp(option, "--replay") == 0)
            replay = value;
        else {
            std::fprintf(stderr, "orvi_stress: unknown option %s\n", option);
            return 2;
        }
        // Steps over the value just used, on top of the loop's own increment.
        ++i;
    }
    if (round_bytes == 0) round_bytes = 1;

    orvi_fuzz::prepare_process();
    // The process id keeps stress runs going on at the same time from using the same device name.
    const std::string device = "stress" + std::to_string(getpid());
    // A replay takes precedence over generation: the seed, the limits and the save directory then
    // have no effect.
    if (!replay.empty()) {
        std::ifstream file(replay, std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "orvi_stress: cannot read %s\n", replay.c_str());
            return 2;
        }
        // Stream buffer iterators copy the raw bytes, with no whitespace skipped.
        const std::vector<uint8_t> input{std::istreambuf_iterator<char>(file), {}};
        const orvi_fuzz::outcome result =
            orvi_fuzz::run_sequence(input.data(), input.size(), device, how);
        if (!result.divergence.empty()) {
            std::printf("orvi_stress: %s diverged %s\n", replay.c_str(), result.divergence.c_str());
            return 1;
        }
        std::printf("orvi_stress: %s: %llu calls, no divergence\n", replay.c_str(),
                    static_cast<unsigned long long>(result.calls));
        return 0;
    }
    // One generator serves the whole run, so a round's input depends on the seed and on the rounds
    // drawn before it.
    orvi_fuzz::input_generator inputs(seed);
    const auto start = std::chrono::steady_clock::now();
    unsigned long long calls = 0;
    unsigned long long rounds = 0;
    double seconds = 0;
    // Limits are checked only between rounds, so a run may pass them: at 199990 of 200000 calls
    // one more full round still starts. A limit of 0 runs no round.
    while (calls < max_calls && seconds < static_cast<double>(max_seconds)) {
        const std::vector<uint8_t> input = inputs.next(round_bytes);
        const orvi_fuzz::outcome result =
            orvi_fuzz::run_sequence(input.data(), input.size(), device, how);
        calls += result.calls;
        // Counted before the check, so numbering starts at 1: a divergence in the first round with
        // the default seed is written to stress-seed20240601-round1.bin.
        ++rounds;
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!result.divergence.empty()) {
            const std::string path = save_dir + "/stress-seed" + std::to_string(seed) + "-round" +
                                     std::to_string(rounds) + ".bin";
            // The temporary stream is destroyed at the end of this statement, which closes the
            // file before the message names it.
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char*>(input.data()),
                       static_cast<std::streamsize>(input.size()));
            std::printf(
                "orvi_stress: round %llu diverged %s\ninput saved as %s (the same --seed %llu "
                "--round-bytes %llu makes it again)\n",
                rounds, result.divergence.c_str(), path.c_str(), seed, round_bytes);
            std::printf("orvi_stress: 0 passed, 1 failed\n");
            return 1;
        }
    }
    // When no round ran, seconds is still 0, and the guard prints a rate of 0 instead of dividing
    // by it.
    std::printf(
        "orvi_stress: seed %llu, %llu calls in %llu rounds, %.1f s, %.0f calls/s, no "
        "divergence\n",
        seed, calls, rounds, seconds, seconds > 0 ? static_cast<double>(calls) / seconds : 0.0);
    std::printf("orvi_stress: %llu passed, 0 failed\n", rounds);
    return 0;
}
