// The device's physical memory map, declared once for the library's core and for every host
// that plays the device: the banks behind the two system heaps (HEAP1, HEAP2), the translation
// window and the internal memory. Where each bank appears in a process is the host's matter
// (platform/host.h on the simulating hosts).
#pragma once

#include <cstdint>

inline constexpr uint32_t heap1_phys = 0x00100000;
inline constexpr uint32_t heap1_length = 0x800000;
inline constexpr uint32_t heap2_phys = 0x15A00000;
inline constexpr uint32_t heap2_length = 0x1800000;
// Physical memory that each process maps for itself to translate addresses inside it.
inline constexpr uint32_t window_phys = 0xAC000000;
inline constexpr uint32_t window_length = 0xD00000;
// The internal memory, at the same address physical and virtual in every process.
inline constexpr uint32_t imem_base = 0x80000000;
inline constexpr uint32_t imem_size = 0x40000;
