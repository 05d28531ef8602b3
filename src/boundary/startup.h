// Lazy start-up, once for the whole device: the first call of orvi_boot_init, orvi_malloc,
// orvi_free or a region-table lookup maps HEAP1 and HEAP2 and registers the memory plan.
#pragma once

#include <cstdint>

// The memory plan's fixed figures: the physical banks of HEAP1 and HEAP2, and where in HEAP2 the
// big and small general heaps lie.
inline constexpr uint32_t heap1_phys = 0x00100000;
inline constexpr uint32_t heap1_length = 0x800000;
inline constexpr uint32_t heap2_phys = 0x15A00000;
inline constexpr uint32_t heap2_length = 0x1800000;
inline constexpr uint32_t small_heap_size = 0x10000;
inline constexpr uint32_t big_heap_offset = 0xD00000;

// 1 when the library is started (now or earlier), 0 when this attempt failed.
uint32_t ensure_initialized();
