// How many threads, in every process of the device, hold a client's exclusive region at the
// moment: the region tests' check that a region is lent to one holder at a time. Kept outside the
// regions, since the internal memory loses its bytes at every switch-off: in the first page of
// the translation window's bank, which every process of the device sees at the same address
// (a system-wide mapping), which reads as zeros on a new device and goes with it at a power
// cycle, and which nothing else uses while the regions race.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "platform/host.h"
#include "platform/platform.h"

namespace orvi_test {

inline std::atomic_ref<uint32_t> holder_count(uint32_t client_id) {
    constexpr uint32_t length = 4096;
    static uint32_t* const counts = [] {
        const uint32_t address = get_virtual_address(host::memory_banks[2].phys, length, 0);
        if (address == 0) std::abort();
        return reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(address));
    }();
    return std::atomic_ref<uint32_t>(counts[client_id % (length / sizeof(uint32_t))]);
}

}  // namespace orvi_test
