// Addresses in the library are unsigned 32-bit numbers: the device is 32-bit, and on a 64-bit
// host every address the library hands out or stores lies below 4 GiB (the host platform sees to
// that). These two helpers are the only places where such a number becomes a pointer and back.
#pragma once

#include <cstdint>

template <typename T = uint8_t>
inline T* addr_ptr(uint32_t address) {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

inline uint32_t ptr_addr(const void* pointer) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}
