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

#include "platform/host_common/host_common.h"

namespace host_internal {

// Views of file mappings start on this boundary (the allocation granularity of every Windows).
inline constexpr uint32_t allocation_unit = 0x10000;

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

}  // namespace host_internal
