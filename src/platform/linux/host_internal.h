// What the files of the Linux host layer share among themselves. Nothing here is seen by the
// core.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "platform/host.h"

namespace host_internal {

inline constexpr uint32_t bank_count = sizeof(host::memory_banks) / sizeof(host::memory_banks[0]);

// Longest device name: object names stay well inside NAME_MAX.
inline constexpr size_t max_system_name = 64;

// Where POSIX shared-memory objects live as files, so that they can be linked and listed.
inline constexpr const char* shm_folder = "/dev/shm";

size_t page_size();

// Writes a message to standard error in one write.
void report_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Puts the address-space reservation back over [address, address + length): inaccessible,
// costs nothing, and keeps other mappings out.
bool restore_reservation(uintptr_t address, size_t length);

// The bank objects of the attached device, for per-process mappings. -1 while detached.
// Read and changed only under the device lock.
extern int bank_fd[bank_count];

// Serialises attaching, the shared section and per-process mappings within this process.
void lock_device();
void unlock_device();

// Per-process mappings (host_memory.cpp). Both run under the device lock: the first points
// every per-process mapping at the reservation, the second at the banks of the device now
// attached, at the same addresses as before.
void unmap_private_mappings();
bool remap_private_mappings();

// The task lock object of the device now attached (host_lock.cpp).
bool attach_task_lock(const char* system);
void detach_task_lock();

// Environment read at attach and by host::reload_environment.
void reload_debug_sink();  // ORVI_DEBUG
void reload_fail_map();    // ORVI_SIM_FAIL_MAP

// Creates the shared-memory object "/orvi.<system>.<what>" of `length` bytes, or opens it when
// it exists. A new object is made under a temporary name, filled by `fill` through a mapping of
// its own, and then published under its real name with link(): others either see no object or
// a complete one, and a creator that dies half-way leaves only a temporary object behind, which
// a power cycle removes. Returns a read-write descriptor, or -1 (and says why).
int open_or_create(const char* system, const char* what, size_t length,
                   bool (*fill)(void* memory, size_t length, const void* context),
                   const void* context);

}  // namespace host_internal
