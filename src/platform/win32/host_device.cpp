// The Win32 side of attaching a process to a simulated device (host_common/device_attach.cpp
// has the rest): the device's folder and files, their named mappings at fixed addresses, power
// cycles, and the load-time entry (DllMain in wce_orvi.dll, a constructor in a program that
// links the library's objects).
//
// Views start on 64 KB boundaries, so the host header of the shared section takes a whole
// allocation unit below shared_section_address.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "platform/platform.h"
#include "platform/win32/host_internal.h"

using namespace host_internal;

static_assert(sizeof(wchar_t) == sizeof(wide_char), "Win32 wide characters are the device's");
static_assert(sizeof(void*) == 4, "wce_orvi.dll is a 32-bit library");
static_assert(host::shared_section_address % allocation_unit == 0);

extern "C" IMAGE_DOS_HEADER __ImageBase;  // this module: wce_orvi.dll, or the program

namespace host_internal {
device_object bank_objects[bank_count];
}

namespace {

constexpr uintptr_t section_header_address = host::shared_section_address - allocation_unit;

CRITICAL_SECTION device_mutex;

// Changed only under device_mutex.
device_object section_object;
device_object internal_memory_object;

// The device's creation mutex: held while a file of the device is created and published.
HANDLE lock_creation(const char* system) {
    wchar_t name[128];
    std::swprintf(name, 128, L"orvi.%hs.create", system);
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
    if (mutex == nullptr) return nullptr;
    // Abandoned: a creator died half-way, which left at most a temporary file.
    WaitForSingleObject(mutex, INFINITE);
    return mutex;
}

void unlock_creation(HANDLE mutex) {
    ReleaseMutex(mutex);
    CloseHandle(mutex);
}

HANDLE open_file(const wchar_t* path, DWORD disposition) {
    // Sharing delete: a power cycle renames and deletes the files of a device in use.
    return CreateFileW(path, GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool set_file_size(HANDLE file, uint32_t size) {
    LARGE_INTEGER end;
    end.QuadPart = size;
    return SetFilePointerEx(file, end, nullptr, FILE_BEGIN) != 0 && SetEndOfFile(file) != 0;
}

// The mapping of an open file, named after the file's identity.
HANDLE mapping_of(HANDLE file, const char* system, const char* what) {
    wchar_t name[160];
    if (!identity_name(file, system, what, "", name, 160)) return nullptr;
    return CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, name);
}

uint32_t file_size(HANDLE file) {
    LARGE_INTEGER size;
    if (GetFileSizeEx(file, &size) == 0 || size.QuadPart > 0xFFFFFFFFll) return 0;
    return static_cast<uint32_t>(size.QuadPart);
}

bool map_bank(const char* system, const char* what, uint32_t size, uint32_t address,
              device_object* object) {
    if (!open_or_create(system, what, size, nullptr, nullptr, object)) return false;
    if (object->size < size) {
        report_error("wce_orvi: %s of device '%s' has %u bytes, %u expected\n", what, system,
                     object->size, size);
        return false;
    }
    if (map_view(*object, 0, size, address) == nullptr) {
        report_error("wce_orvi: cannot map %s of device '%s' at 0x%x: error %lu\n", what, system,
                     address, GetLastError());
        return false;
    }
    return true;
}

bool fill_section(void* memory, uint32_t, const void* context) {
    fill_state_object(memory, *static_cast<const state_fill*>(context));
    return true;
}

void unmap_at(uintptr_t address) { UnmapViewOfFile(reinterpret_cast<void*>(address)); }

// Runs before anything else of this module: the device lock must exist before the first attach.
struct device_mutex_init {
    device_mutex_init() { InitializeCriticalSection(&device_mutex); }
} const device_mutex_ready [[gnu::init_priority(101)]];

}  // namespace

namespace host_internal {

void write_standard_error(const char* text, size_t length) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(length), &written, nullptr);
}

bool read_environment(const wchar_t* name, wchar_t* out, uint32_t capacity) {
    const DWORD length = GetEnvironmentVariableW(name, out, capacity);
    return length > 0 && length < capacity;
}

bool device_folder(const char* system, wchar_t* out, uint32_t capacity) {
    if (!valid_system_name(system)) return false;
    wchar_t temporary[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, temporary);
    if (length == 0 || length > MAX_PATH) return false;
    const int written = std::swprintf(out, capacity, L"%lsorvi\\%hs\\", temporary, system);
    return written > 0 && static_cast<uint32_t>(written) < capacity;
}

bool device_file(const char* system, const char* what, wchar_t* out, uint32_t capacity) {
    wchar_t folder[MAX_PATH];
    if (!device_folder(system, folder, MAX_PATH)) return false;
    const int written = std::swprintf(out, capacity, L"%ls%hs", folder, what);
    return written > 0 && static_cast<uint32_t>(written) < capacity;
}

bool identity_name(HANDLE file, const char* system, const char* what, const char* suffix,
                   wchar_t* out, uint32_t capacity) {
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(file, &info) == 0) return false;
    const int written = std::swprintf(out, capacity, L"orvi.%hs.%hs.%08lx%08lx%08lx%hs", system,
                                      what, info.dwVolumeSerialNumber, info.nFileIndexHigh,
                                      info.nFileIndexLow, suffix);
    return written > 0 && static_cast<uint32_t>(written) < capacity;
}

bool open_or_create(const char* system, const char* what, uint32_t size,
                    bool (*fill)(void* memory, uint32_t size, const void* context),
                    const void* context, device_object* object) {
    *object = device_object{};
    wchar_t path[MAX_PATH];
    if (!device_file(system, what, path, MAX_PATH)) {
        report_error("wce_orvi: no path for %s of device '%s'\n", what, system);
        return false;
    }
    HANDLE file = open_file(path, OPEN_EXISTING);
    if (file == INVALID_HANDLE_VALUE) {
        HANDLE creation = lock_creation(system);
        if (creation == nullptr) {
            report_error("wce_orvi: cannot make the creation lock of device '%s': error %lu\n",
                         system, GetLastError());
            return false;
        }
        file = open_file(path, OPEN_EXISTING);  // made by another process meanwhile
        if (file == INVALID_HANDLE_VALUE) {
            wchar_t folder[MAX_PATH];
            device_folder(system, folder, MAX_PATH);
            wchar_t root[MAX_PATH];
            std::swprintf(root, MAX_PATH, L"%ls", folder);
            // The parent %TEMP%\orvi first, then the device's own folder.
            wchar_t* last = std::wcsrchr(root, L'\\');
            if (last != nullptr) *last = 0;
            last = std::wcsrchr(root, L'\\');
            if (last != nullptr) *last = 0;
            CreateDirectoryW(root, nullptr);
            CreateDirectoryW(folder, nullptr);
            wchar_t temporary[MAX_PATH];
            std::swprintf(temporary, MAX_PATH, L"%lstmp-%hs-%lu", folder, what,
                          GetCurrentProcessId());
            HANDLE fresh = open_file(temporary, CREATE_ALWAYS);
            bool filled = fresh != INVALID_HANDLE_VALUE && set_file_size(fresh, size);
            if (filled && fill != nullptr) {
                HANDLE mapping = CreateFileMappingW(fresh, nullptr, PAGE_READWRITE, 0, 0, nullptr);
                void* memory = mapping != nullptr
                                   ? MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, size)
                                   : nullptr;
                filled = memory != nullptr && fill(memory, size, context);
                if (memory != nullptr) UnmapViewOfFile(memory);
                if (mapping != nullptr) CloseHandle(mapping);
            }
            if (fresh != INVALID_HANDLE_VALUE) CloseHandle(fresh);
            if (filled && MoveFileW(temporary, path) == 0) filled = false;
            if (!filled) {
                report_error("wce_orvi: cannot make %s of device '%s': error %lu\n", what, system,
                             GetLastError());
                DeleteFileW(temporary);
            }
            file = open_file(path, OPEN_EXISTING);
        }
        unlock_creation(creation);
        if (file == INVALID_HANDLE_VALUE) {
            report_error("wce_orvi: cannot open %s of device '%s': error %lu\n", what, system,
                         GetLastError());
            return false;
        }
    }
    object->file = file;
    object->size = file_size(file);
    object->mapping = object->size != 0 ? mapping_of(file, system, what) : nullptr;
    if (object->mapping == nullptr) {
        report_error("wce_orvi: cannot map %s of device '%s': error %lu\n", what, system,
                     GetLastError());
        close_object(object);
        return false;
    }
    return true;
}

void close_object(device_object* object) {
    if (object->mapping != nullptr) CloseHandle(object->mapping);
    if (object->file != INVALID_HANDLE_VALUE) CloseHandle(object->file);
    *object = device_object{};
}

void* map_view(const device_object& object, uint32_t offset, uint32_t length, uintptr_t address) {
    if (object.mapping == nullptr) return nullptr;
    return MapViewOfFileEx(object.mapping, FILE_MAP_WRITE, 0, offset, length,
                           reinterpret_cast<void*>(address));
}

void lock_device() { EnterCriticalSection(&device_mutex); }
void unlock_device() { LeaveCriticalSection(&device_mutex); }

// _putenv_s sets the C runtime's copy and the process's environment.
void publish_system_name(const char* system) { _putenv_s("ORVI_SYSTEM", system); }

uint32_t state_header_bytes() { return allocation_unit; }

// Views go where they are asked to or fail: nothing to reserve ahead.
bool reserve_device_addresses() { return true; }

void* map_state(const char* system, uint32_t length, const state_fill& fill) {
    if (!open_or_create(system, "state", length, fill_section, &fill, &section_object)) {
        return nullptr;
    }
    if (section_object.size != length) {
        report_error("wce_orvi: device '%s' was made by another build (state file of %u bytes, "
                     "%u expected); power-cycle it\n",
                     system, section_object.size, length);
        close_object(&section_object);
        return nullptr;
    }
    void* memory = map_view(section_object, 0, length, section_header_address);
    if (memory == nullptr) {
        report_error("wce_orvi: cannot map the state of device '%s' at 0x%lx: error %lu\n",
                     system, static_cast<unsigned long>(section_header_address), GetLastError());
        close_object(&section_object);
    }
    return memory;
}

void unmap_state(void* memory, uint32_t) {
    UnmapViewOfFile(memory);
    close_object(&section_object);
}

bool map_banks(const char* system) {
    for (uint32_t i = 0; i < bank_count; ++i) {
        const host::memory_bank& bank = host::memory_banks[i];
        if (!map_bank(system, bank.name, bank.size, bank.system_virt, &bank_objects[i])) {
            return false;
        }
    }
    // The internal memory is a plain address in every process of the device, whichever process
    // switched it on: it is viewed at its address in all of them, its power page behind it, which
    // the remote client library switches.
    return map_bank(system, host::internal_memory_object, host::internal_memory_object_size,
                    host::internal_memory_address, &internal_memory_object);
}

void unmap_banks() {
    for (uint32_t i = 0; i < bank_count; ++i) {
        if (bank_objects[i].mapping != nullptr) unmap_at(host::memory_banks[i].system_virt);
        close_object(&bank_objects[i]);
    }
    if (internal_memory_object.mapping != nullptr) unmap_at(host::internal_memory_address);
    close_object(&internal_memory_object);
}

bool bank_open(uint32_t bank) { return bank_objects[bank].mapping != nullptr; }

}  // namespace host_internal

namespace host {

// Each file is first renamed out of the way, then deleted: a process that still has it open
// keeps its views (the file goes when its last handle does), and the device's names are free at
// once for the next process.
bool power_cycle(const std::string& system) {
    wchar_t folder[MAX_PATH];
    if (!device_folder(system.c_str(), folder, MAX_PATH)) return false;
    wchar_t pattern[MAX_PATH];
    std::swprintf(pattern, MAX_PATH, L"%ls*", folder);
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) return false;
    static LONG retired = 0;
    bool removed = false;
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
        wchar_t path[MAX_PATH];
        wchar_t parked[MAX_PATH];
        std::swprintf(path, MAX_PATH, L"%ls%ls", folder, found.cFileName);
        std::swprintf(parked, MAX_PATH, L"%ls..\\retired-%hs-%lu-%ld", folder, system.c_str(),
                      GetCurrentProcessId(), InterlockedIncrement(&retired));
        if (MoveFileExW(path, parked, MOVEFILE_REPLACE_EXISTING) != 0) {
            DeleteFileW(parked);
            removed = true;
        } else if (DeleteFileW(path) != 0) {
            removed = true;
        }
    } while (FindNextFileW(search, &found) != 0);
    FindClose(search);
    RemoveDirectoryW(folder);
    // Files that a process still had open at an earlier power cycle may have outlived it there.
    std::swprintf(pattern, MAX_PATH, L"%ls..\\retired-%hs-*", folder, system.c_str());
    search = FindFirstFileW(pattern, &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            wchar_t path[MAX_PATH];
            std::swprintf(path, MAX_PATH, L"%ls..\\%ls", folder, found.cFileName);
            DeleteFileW(path);
        } while (FindNextFileW(search, &found) != 0);
        FindClose(search);
    }
    return removed;
}

bool device_exists(const std::string& system) {
    wchar_t path[MAX_PATH];
    if (!host_internal::device_file(system.c_str(), "state", path, MAX_PATH)) return false;
    return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

std::string object_name(const std::string& system, const char* what) {
    wchar_t path[MAX_PATH];
    if (!host_internal::device_file(system.c_str(), what, path, MAX_PATH)) return "";
    char narrow[MAX_PATH * 3];
    const int length = WideCharToMultiByte(CP_UTF8, 0, path, -1, narrow, sizeof narrow, nullptr,
                                           nullptr);
    return length > 0 ? std::string(narrow) : std::string();
}

bool map_state_object(const std::string& system, bool writable, state_object_mapping* mapping,
                      std::string* error) {
    *mapping = state_object_mapping{};
    const auto fail = [error](const std::string& why) {
        if (error != nullptr) *error = why;
        return false;
    };
    wchar_t path[MAX_PATH];
    if (!host_internal::device_file(system.c_str(), "state", path, MAX_PATH) ||
        !device_exists(system)) {
        return fail("no device '" + system + "'");
    }
    HANDLE file = CreateFileW(path, writable ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return fail("cannot open the state of device '" + system + "': error " +
                    std::to_string(GetLastError()));
    }
    const uint32_t length = file_size(file);
    HANDLE view_mapping = length != 0 ? CreateFileMappingW(file, nullptr,
                                                           writable ? PAGE_READWRITE : PAGE_READONLY,
                                                           0, 0, nullptr)
                                      : nullptr;
    void* address = view_mapping != nullptr
                        ? MapViewOfFile(view_mapping, writable ? FILE_MAP_WRITE : FILE_MAP_READ,
                                        0, 0, length)
                        : nullptr;
    const DWORD map_error = GetLastError();
    if (view_mapping != nullptr) CloseHandle(view_mapping);
    CloseHandle(file);
    if (address == nullptr) {
        return fail("cannot map the state of device '" + system + "': error " +
                    std::to_string(map_error));
    }
    mapping->address = address;
    mapping->length = length;
    return true;
}

void unmap_state_object(state_object_mapping* mapping) {
    if (mapping->address != nullptr) UnmapViewOfFile(mapping->address);
    *mapping = state_object_mapping{};
}

}  // namespace host

namespace {

// The device named by ORVI_SYSTEM, "default" when it is unset.
bool load_named_library() {
    char system[max_system_name + 2];
    const DWORD length = GetEnvironmentVariableA("ORVI_SYSTEM", system, sizeof system);
    if (length == 0 || length >= sizeof system) std::snprintf(system, sizeof system, "default");
    return load_library(system);
}

bool built_into_program() {
    return reinterpret_cast<HMODULE>(&__ImageBase) == GetModuleHandleW(nullptr);
}

// A program that links the library's objects has no DllMain of them: it loads the library
// before its own code runs, and a process whose library cannot be loaded does not start.
[[gnu::constructor]] void load_into_program() {
    if (built_into_program() && !load_named_library()) TerminateProcess(GetCurrentProcess(), 127);
}

[[gnu::destructor]] void unload_from_program() {
    if (built_into_program()) unload_library();
}

}  // namespace

// The entry point of wce_orvi.dll: the OS loader's notifications go to the library.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (built_into_program()) return TRUE;
    if (reason == DLL_PROCESS_ATTACH) return load_named_library() ? TRUE : FALSE;
    if (reason == DLL_PROCESS_DETACH) unload_library();
    return TRUE;
}
