// What both hosts' simulated physical memory shares: the physical addresses at which every
// mapping is refused (ORVI_SIM_FAIL_MAP, a comma-separated list of hexadecimal addresses). How a
// host reads its environment and maps its banks is its own (platform/<host>/host_memory.cpp).
#pragma once

#include <cstdint>

// Puts the addresses of `list` (null or empty: none) in place of the refused ones. An item that
// is no 32-bit hexadecimal number is ignored and named through `report`.
void set_refused_mappings(const char* list, void (*report)(const char* format, ...));

// Whether every mapping at `phys` is refused.
bool mapping_refused(uint32_t phys);
