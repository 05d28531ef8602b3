// Heap removal and resizing: the two registry changes the exclusive regions make while they
// work. For an exclusive heap both defer to its operation set; for a general heap they work on
// its block chain. Both run under the task lock, slot search included, and print nothing.
#pragma once

#include <cstdint>

// Removes the heap whose start is `start`; the heaps behind it move down one slot.
// 0 when removed; -1 when there is no such heap or it may not be removed now.
int32_t heap_unregister(uint32_t start);

// Gives the heap that contains `address` the length `new_size`, changing it at its end.
// 0 when done; -1 or the nonzero result of the heap's resize operation otherwise.
int32_t heap_resize(uint32_t address, uint32_t new_size);
