// Sequences of the seven exports, decoded from bytes, run on a fresh simulated device and checked
// after every call against the reference model (reference_model.h): each result, the shared
// state block (registry, block heaps, regions, totals, failure record, started flag), the
// contents of every live buffer (filled with a pattern derived from its address), and every few
// calls the whole block chains and the library's own heap checker.
//
// Used by the libFuzzer target (orvi_fuzz), the seeded stress run (orvi_stress) and the test that
// replays fuzz/regressions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvi_fuzz {

struct options {
    uint32_t deep_check_every = 16;  // calls between chain walks and heap checks
    bool trace = false;              // print every call to standard error
};

struct outcome {
    uint64_t calls = 0;      // exports called
    std::string divergence;  // empty when the library agreed with the model throughout
};

// Sets the environment the runs need (no debug output, fatal reports to /dev/null, the remote
// client library of this build). Call once, before the first run.
void prepare_process();

// Power-cycles device `device_name`, attaches to it and runs the calls encoded in `data`. Stops at
// the first divergence. The device is power-cycled again at the end.
outcome run_sequence(const uint8_t* data, size_t size, const std::string& device_name,
                     const options& how = {});

// A deterministic generator of inputs for the stress run (splitmix64).
class input_generator {
public:
    explicit input_generator(uint64_t seed) : state_(seed) {}
    std::vector<uint8_t> next(size_t length);

private:
    uint64_t state_;
};

}  // namespace orvi_fuzz
