// Lazy start-up, once for the whole device: the first call of orvi_boot_init, orvi_malloc,
// orvi_free or a region-table lookup maps HEAP1 and HEAP2 and registers the memory plan.
#pragma once

#include <cstdint>

#include "platform/memory_map.h"

// The memory plan's fixed figures beside the memory map: where in HEAP2 the big and small
// general heaps lie.
inline constexpr uint32_t small_heap_size = 0x10000;
inline constexpr uint32_t big_heap_offset = 0xD00000;

// 1 when the library is started (now or earlier), 0 when this attempt failed.
uint32_t ensure_initialized();
