// Replays every input (*.bin) in fuzz/regressions/ (inputs on which the library once diverged from
// the reference model) and in the seed corpus fuzz/corpus/, each on a fresh device, and expects the
// library and the model to agree on every call.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "api_sequence.h"
#include "support/device.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> inputs_in(const char* folder) {
    std::vector<std::string> paths;
    if (!fs::is_directory(folder)) return paths;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        if (entry.is_regular_file() && entry.path().extension() == ".bin") {
            paths.push_back(entry.path().string());
        }
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

orvi_fuzz::outcome replay(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<uint8_t> input{std::istreambuf_iterator<char>(file), {}};
    return orvi_fuzz::run_sequence(input.data(), input.size(), orvi_test::unique_device_name("fz"));
}

class FuzzRegression : public ::testing::TestWithParam<std::string> {
protected:
    static void SetUpTestSuite() { orvi_fuzz::prepare_process(); }
};

// One test per regression input, so that each names what it once caught.
TEST_P(FuzzRegression, LibraryAgreesWithTheModel) {
    const orvi_fuzz::outcome result = replay(GetParam());
    EXPECT_EQ(result.divergence, "");
    EXPECT_GT(result.calls, 0u) << "the input decodes to no call";
}

std::string input_name(const ::testing::TestParamInfo<std::string>& info) {
    std::string name = fs::path(info.param).stem().string();
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Regressions, FuzzRegression,
                         ::testing::ValuesIn(inputs_in(ORVI_FUZZ_REGRESSION_DIR)), input_name);
// Without any regression input yet, the suite above has no instance; that is expected.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FuzzRegression);

// The seed corpus in one test: it holds many small inputs.
TEST(FuzzCorpus, LibraryAgreesWithTheModelOnEverySeed) {
    orvi_fuzz::prepare_process();
    const std::vector<std::string> seeds = inputs_in(ORVI_FUZZ_CORPUS_DIR);
    ASSERT_FALSE(seeds.empty()) << "no seed in " << ORVI_FUZZ_CORPUS_DIR;
    uint64_t calls = 0;
    for (const std::string& seed : seeds) {
        const orvi_fuzz::outcome result = replay(seed);
        EXPECT_EQ(result.divergence, "") << seed;
        calls += result.calls;
    }
    EXPECT_GE(calls, seeds.size());
}

// The stress run's generator is what makes it reproducible: the same seed, the same calls.
TEST(FuzzInputGenerator, SameSeedSameInputDifferentSeedDifferentInput) {
    orvi_fuzz::input_generator a(7), b(7), c(8);
    const std::vector<uint8_t> first = a.next(4096);
    EXPECT_EQ(first, b.next(4096));
    EXPECT_NE(first, c.next(4096));
    EXPECT_NE(first, a.next(4096));
}

}  // namespace
