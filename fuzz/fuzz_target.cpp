// libFuzzer target: every input is a sequence of calls of the seven exports (api_sequence.h) run
// on a fresh device and checked against the reference model. A divergence aborts, so that
// libFuzzer keeps the input; put it into fuzz/regressions/ and the test suite replays it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "api_sequence.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orvi_fuzz::prepare_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string device = "fuzz" + std::to_string(getpid());
    const orvi_fuzz::outcome result = orvi_fuzz::run_sequence(data, size, device);
    if (!result.divergence.empty()) {
        std::fprintf(stderr, "orvi_fuzz: the library diverged from the model %s\n",
                     result.divergence.c_str());
        std::abort();
    }
    return 0;
}
