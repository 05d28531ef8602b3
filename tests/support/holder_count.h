// How many threads, in every process of the device, hold a client's exclusive region at the
// moment: the region tests' check that a region is lent to one holder at a time. Kept outside the
// regions, since the internal memory loses its bytes at every switch-off, in the device's object
// "/orvi.<system>.test.holders", which a power cycle removes with the rest of the device.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "platform/host.h"

namespace orvi_test {

inline std::atomic_ref<uint32_t> holder_count(uint32_t client_id) {
    constexpr size_t length = 4096;
    static uint32_t* const counts = [] {
        const int fd = shm_open(host::object_name(host::system_name(), "test.holders").c_str(),
                                O_RDWR | O_CREAT, 0600);
        // Every process sizes it the same; a new object reads as zeros.
        if (fd < 0 || ftruncate(fd, length) != 0) std::abort();
        void* memory = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (memory == MAP_FAILED) std::abort();
        return static_cast<uint32_t*>(memory);
    }();
    return std::atomic_ref<uint32_t>(counts[client_id % (length / sizeof(uint32_t))]);
}

}  // namespace orvi_test
