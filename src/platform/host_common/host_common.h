// What the hosts that play the device (linux/, win32/) have in common: the attach to a device
// and its shared data section (device_attach.cpp), and the table of per-process mappings
// (private_mappings.cpp), written once over a few primitives that each host supplies in its own
// folder. Nothing here is seen by the core; docs/hosts.md is the map of every host primitive.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/host.h"

namespace host_internal {

inline constexpr uint32_t bank_count = sizeof(host::memory_banks) / sizeof(host::memory_banks[0]);

// Longest device name: object names stay well inside every OS's limits.
inline constexpr size_t max_system_name = 64;

// ---- Written once, here ----------------------------------------------------------------------

// Writes a message to standard error in one write (write_standard_error).
void report_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// 1 to max_system_name letters, digits, '_' or '-'.
bool valid_system_name(const char* name);

// What a new state object is filled with: the host header, then the library's initial image.
struct state_fill {
    const void* image;
    uint32_t image_size;
    uint32_t size;  // of the block; zero beyond the image
};
// Fills a new state object (all zero until written) at `memory`.
void fill_state_object(void* memory, const state_fill& fill);

// The load-time entry: attaches to device `system` and tells the library. False when the
// library cannot be loaded in this process (the reason is on standard error).
bool load_library(const char* system);
void unload_library();

// Per-process mappings, under the device lock: the first undoes every one, the second maps each
// again at its address, now showing the banks of the device attached since.
void unmap_private_mappings();
bool remap_private_mappings();

// One per-process (flag 1) mapping of a bank.
struct private_mapping {
    uint32_t virt;         // address handed out
    uint32_t map_base;     // first byte of the host's mapping
    uint32_t map_length;   // bytes of it
    uint32_t bank;         // index into host::memory_banks
    uint32_t bank_offset;  // of map_base in the bank's object
};

// First free stretch of `length` bytes in the private area (host::private_area_address), or 0,
// for a host that places per-process mappings itself.
uint32_t private_area_gap(uint32_t length);

// ---- Supplied by each host --------------------------------------------------------------------

// Writes `length` bytes of `text` to standard error in one write.
void write_standard_error(const char* text, size_t length);

// Serialises attaching, the shared section and per-process mappings within this process.
void lock_device();
void unlock_device();

// The task lock object of the device now attached (host_lock.cpp).
bool attach_task_lock(const char* system);
void detach_task_lock();

// Environment read at attach and by host::reload_environment.
void reload_debug_sink();  // ORVI_DEBUG
void reload_fail_map();    // ORVI_SIM_FAIL_MAP

// Sets ORVI_SYSTEM in the process's environment, for libraries loaded later (the remote client
// library) and helper processes started from here.
void publish_system_name(const char* system);

// Bytes of the host header ahead of the shared state block in the state object, which is also
// the unit the block's length is rounded up to: one page (Linux), one allocation unit (Win32).
uint32_t state_header_bytes();

// Makes sure, once per process, that the device's fixed addresses are free for its mappings.
bool reserve_device_addresses();

// Opens the state object of device `system` (`length` bytes), creating it filled with `fill`
// when it does not exist, and maps it whole at host::shared_section_address less the header.
// Null, having said why, when it cannot or when the object has another length.
void* map_state(const char* system, uint32_t length, const state_fill& fill);
// Undoes a map_state that returned `memory`.
void unmap_state(void* memory, uint32_t length);

// Opens and maps the banks of device `system` at their fixed addresses, and the internal memory
// where it can be mapped. False, having said why, when one cannot be.
bool map_banks(const char* system);
// Unmaps and closes whatever map_banks opened.
void unmap_banks();
// True while bank `bank` of the attached device is open for mappings.
bool bank_open(uint32_t bank);

// Maps [offset, offset + size) of bank `bank` for this process alone and fills `mapping`; false
// when it cannot.
bool map_private(uint32_t bank, uint32_t offset, uint32_t size, private_mapping* mapping);
// Maps `mapping` again at its map_base (having said why when it cannot), and undoes it.
bool map_private_again(const private_mapping& mapping);
void unmap_private(const private_mapping& mapping);

}  // namespace host_internal
