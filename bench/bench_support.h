// Shared pieces of the benchmark program: the simulated device the run uses, and the fixed
// request sequences that every allocator in a scenario sees in the same order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvi_bench {

// The device this run is attached to (a name of its own, power-cycled when the run ends).
const std::string& device();

// `count` sizes drawn uniformly from [low, high] by a generator with a fixed seed: the same
// sequence in every run and for every allocator.
std::vector<uint32_t> size_sequence(size_t count, uint32_t low, uint32_t high, uint32_t seed);

}  // namespace orvi_bench
