// What the files of the Linux host layer share among themselves. Nothing here is seen by the
// core.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "platform/host_common/host_common.h"

namespace host_internal {

// Where POSIX shared-memory objects live as files, so that they can be linked and listed.
inline constexpr const char* shm_folder = "/dev/shm";

size_t page_size();

// Puts the address-space reservation back over [address, address + length): inaccessible,
// costs nothing, and keeps other mappings out.
bool restore_reservation(uintptr_t address, size_t length);

// The bank objects of the attached device, for per-process mappings. -1 while detached.
// Read and changed only under the device lock.
extern int bank_fd[bank_count];

// Creates the shared-memory object "/orvi.<system>.<what>" of `length` bytes, or opens it when
// it exists. A new object is made under a temporary name, filled by `fill` through a mapping of
// its own, and then published under its real name with link(): others either see no object or
// a complete one, and a creator that dies half-way leaves only a temporary object behind, which
// a power cycle removes. Returns a read-write descriptor, or -1 (and says why).
int open_or_create(const char* system, const char* what, size_t length,
                   bool (*fill)(void* memory, size_t length, const void* context),
                   const void* context);

}  // namespace host_internal
