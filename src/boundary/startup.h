// Lazy start-up, once for the whole device: the first call of orvi_boot_init, orvi_malloc,
// orvi_free or a region-table lookup maps HEAP1 and HEAP2 and registers the memory plan.
#pragma once

#include <cstdint>

// 1 when the library is started (now or earlier), 0 when this attempt failed.
uint32_t ensure_initialized();
