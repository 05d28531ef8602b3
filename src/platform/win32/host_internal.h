// What the files of the Win32 host layer share among themselves. Nothing here is seen by the
// core.
//
// A device is a folder, %TEMP%\orvi\<system>, with one file per object ("state", "zik",
// "bank.heap1", ...). Every process of the device sees a file through a named file mapping whose
// name holds the file's identity, so that two processes of one device share one mapping object,
// and a process that still holds an object of a device power-cycled since never hands it to a
// newcomer. The files outlive the processes; removing them is a power cycle.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "platform/host.h"

namespace host_internal {

inline constexpr uint32_t bank_count = sizeof(host::memory_banks) / sizeof(host::memory_banks[0]);

// Longest device name.
inline constexpr size_t max_system_name = 64;

// Views of file mappings start on this boundary (the allocation granularity of every Windows).
inline constexpr uint32_t allocation_unit = 0x10000;

// Writes a message to standard error in one write.
void report_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Value of environment variable `name` into `out` (`capacity` characters); false when unset,
// empty or too long.
bool read_environment(const wchar_t* name, wchar_t* out, uint32_t capacity);

// Path of the device's folder (with its trailing backslash) or of its file "<what>" into `out`.
// False when the name is no device name or the path does not fit.
bool device_folder(const char* system, wchar_t* out, uint32_t capacity);
bool device_file(const char* system, const char* what, wchar_t* out, uint32_t capacity);

// A file of the attached device seen through its named mapping.
struct device_object {
    HANDLE file = INVALID_HANDLE_VALUE;
    HANDLE mapping = nullptr;
    uint32_t size = 0;
};

// The name of a kernel object that stands for the open file `file`, "<what>" of device `system`:
// "orvi.<system>.<what>.<the file's identity><suffix>", so that processes that see one file meet
// in one object, and a file made after a power cycle never meets an object of the old one.
bool identity_name(HANDLE file, const char* system, const char* what, const char* suffix,
                   wchar_t* out, uint32_t capacity);

// Opens the file "<what>" of device `system`, creating it with `size` bytes when it does not
// exist. A new file is made under a temporary name, filled by `fill` through a view of its own
// (null `fill`: zero), and then renamed to its real name under the device's creation mutex:
// others either see no file or a complete one, and a creator that dies half-way leaves only a
// temporary file behind, which a power cycle removes. False (and says why) when it cannot.
bool open_or_create(const char* system, const char* what, uint32_t size,
                    bool (*fill)(void* memory, uint32_t size, const void* context),
                    const void* context, device_object* object);
void close_object(device_object* object);

// Maps `length` bytes of `object` from `offset` (a multiple of allocation_unit) at `address`, or
// anywhere when `address` is 0. Null when it cannot.
void* map_view(const device_object& object, uint32_t offset, uint32_t length, uintptr_t address);

// The bank objects of the attached device, for per-process mappings. Read and changed only
// under the device lock.
extern device_object bank_objects[bank_count];

// Serialises attaching, the shared section and per-process mappings within this process.
void lock_device();
void unlock_device();

// Per-process mappings (host_memory.cpp). Both run under the device lock: the first unmaps
// every per-process mapping, the second maps each again at its address, now showing the banks
// of the device attached since.
void unmap_private_mappings();
bool remap_private_mappings();

// The task lock of the device now attached (host_lock.cpp).
bool attach_task_lock(const char* system);
void detach_task_lock();

// Environment read at attach and by host::reload_environment.
void reload_debug_sink();  // ORVI_DEBUG
void reload_fail_map();    // ORVI_SIM_FAIL_MAP

}  // namespace host_internal
