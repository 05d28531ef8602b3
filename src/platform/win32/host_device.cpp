// Attaching a process to a simulated device: the device's folder and files, their named
// mappings at fixed addresses, the shared data section, power cycles, and the load-time entry
// (DllMain in wce_orvi.dll, a constructor in a program that links the library's objects).
//
// Fixed layout, the same in every process and for every device:
//   shared_section_address - 64 KB   host header of the shared section (magic, version, size)
//   shared_section_address           the library's shared state block
//   memory_banks[i].system_virt      bank i, viewed whole (flag-0 mappings lie in it)
//   internal_memory_address          the internal memory bank
// Views start on 64 KB boundaries, so the header takes a whole allocation unit.
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <cwchar>

#include "platform/platform.h"
#include "platform/win32/host_internal.h"

using namespace host_internal;

static_assert(sizeof(wchar_t) == sizeof(wide_char), "Win32 wide characters are the device's");
static_assert(sizeof(void*) == 4, "wce_orvi.dll is a 32-bit library");
static_assert(host::shared_section_address % allocation_unit == 0);
static_assert(host::shared_section_address + host::shared_section_reserve <=
              host::memory_banks[0].system_virt);
static_assert(host::memory_banks[0].system_virt + host::memory_banks[0].size <=
              host::memory_banks[1].system_virt);
static_assert(host::memory_banks[1].system_virt + host::memory_banks[1].size <=
              host::memory_banks[2].system_virt);

extern "C" IMAGE_DOS_HEADER __ImageBase;  // this module: wce_orvi.dll, or the program

namespace host_internal {
device_object bank_objects[bank_count];
}

namespace {

constexpr uint32_t section_magic = 0x5356524F;  // "ORVS"
constexpr uint32_t section_version = 4;  // 2: the record of decisions; 3: the reshaping record;
                                          // 4: the next-fit index kept exact
constexpr uintptr_t section_header_address = host::shared_section_address - allocation_unit;

// The first allocation unit of the state file, ahead of the library's block.
struct section_header {
    uint32_t magic;
    uint32_t version;
    uint32_t section_size;  // bytes of the library's block
    uint32_t header_size;   // bytes ahead of the block: one allocation unit
};
static_assert(sizeof(section_header) == 16);

CRITICAL_SECTION device_mutex;

// All below are changed only under device_mutex.
bool attached = false;
char current_system[max_system_name + 1] = "";
// The library's initial image, remembered from its os_shared_section call, so that attaching to
// another device can create that device's block too.
const void* section_image = nullptr;
uint32_t section_image_size = 0;  // bytes of the image; the rest of the block is zero
uint32_t section_size = 0;        // bytes of the library's block
device_object section_object;
void* section = nullptr;
bool section_refused = false;
device_object internal_memory_object;

bool loaded = false;  // the library entry accepted the process attach

uint32_t round_up(uint32_t value, uint32_t unit) { return (value + unit - 1) / unit * unit; }

bool valid_system_name(const char* name) {
    const size_t length = std::strlen(name);
    if (length == 0 || length > max_system_name) return false;
    for (size_t i = 0; i < length; ++i) {
        const char c = name[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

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

struct section_fill {
    const void* image;
    uint32_t image_size;
    uint32_t size;  // of the block; zero beyond the image
};

bool fill_section(void* memory, uint32_t, const void* context) {
    const section_fill& fill = *static_cast<const section_fill*>(context);
    section_header* header = static_cast<section_header*>(memory);
    header->magic = section_magic;
    header->version = section_version;
    header->section_size = fill.size;
    header->header_size = allocation_unit;
    // The file is new, so its pages read as zero until written: copy only the parts of the image
    // that hold something, and the zero parts (the next-fit indexes' pool, the record of
    // decisions) cost no page.
    const auto* image = static_cast<const char*>(fill.image);
    char* target = static_cast<char*>(memory) + allocation_unit;
    static constexpr char zeros[4096] = {};
    for (uint32_t offset = 0; offset < fill.image_size; offset += sizeof zeros) {
        const uint32_t length = std::min<uint32_t>(sizeof zeros, fill.image_size - offset);
        if (std::memcmp(image + offset, zeros, length) != 0) {
            std::memcpy(target + offset, image + offset, length);
        }
    }
    return true;
}

// Maps the state file of the current device, creating it from the remembered image.
bool map_section() {
    if (section_size > host::shared_section_reserve) {
        report_error("wce_orvi: shared section of %u bytes is larger than its %u-byte reserve\n",
                     section_size, host::shared_section_reserve);
        return false;
    }
    const uint32_t length = allocation_unit + round_up(section_size, allocation_unit);
    const section_fill fill{section_image, section_image_size, section_size};
    if (!open_or_create(current_system, "state", length, fill_section, &fill, &section_object)) {
        return false;
    }
    if (section_object.size != length) {
        report_error("wce_orvi: device '%s' was made by another build (state file of %u bytes, "
                     "%u expected); power-cycle it\n",
                     current_system, section_object.size, length);
        close_object(&section_object);
        return false;
    }
    void* memory = map_view(section_object, 0, length, section_header_address);
    if (memory == nullptr) {
        report_error("wce_orvi: cannot map the state of device '%s' at 0x%lx: error %lu\n",
                     current_system, static_cast<unsigned long>(section_header_address),
                     GetLastError());
        close_object(&section_object);
        return false;
    }
    if (host::state_block_offset(memory, length, section_size) != allocation_unit) {
        report_error("wce_orvi: device '%s' was made by another build; power-cycle it\n",
                     current_system);
        UnmapViewOfFile(memory);
        close_object(&section_object);
        return false;
    }
    section = static_cast<char*>(memory) + allocation_unit;
    return true;
}

bool map_bank(const char* what, uint32_t size, uint32_t address, device_object* object) {
    if (!open_or_create(current_system, what, size, nullptr, nullptr, object)) return false;
    if (object->size < size) {
        report_error("wce_orvi: %s of device '%s' has %u bytes, %u expected\n", what,
                     current_system, object->size, size);
        return false;
    }
    if (map_view(*object, 0, size, address) == nullptr) {
        report_error("wce_orvi: cannot map %s of device '%s' at 0x%x: error %lu\n", what,
                     current_system, address, GetLastError());
        return false;
    }
    return true;
}

bool map_banks() {
    for (uint32_t i = 0; i < bank_count; ++i) {
        const host::memory_bank& bank = host::memory_banks[i];
        if (!map_bank(bank.name, bank.size, bank.system_virt, &bank_objects[i])) return false;
    }
    // The internal memory is a plain address in every process of the device, whichever process
    // switched it on: it is viewed at its address in all of them, its power page behind it, which
    // the remote client library switches.
    return map_bank(host::internal_memory_object, host::internal_memory_object_size,
                    host::internal_memory_address, &internal_memory_object);
}

void unmap_at(uintptr_t address) { UnmapViewOfFile(reinterpret_cast<void*>(address)); }

void detach_locked() {
    if (section != nullptr) {
        unmap_at(section_header_address);
        section = nullptr;
    }
    close_object(&section_object);
    for (uint32_t i = 0; i < bank_count; ++i) {
        if (bank_objects[i].mapping != nullptr) unmap_at(host::memory_banks[i].system_virt);
        close_object(&bank_objects[i]);
    }
    if (internal_memory_object.mapping != nullptr) unmap_at(host::internal_memory_address);
    close_object(&internal_memory_object);
    unmap_private_mappings();
    detach_task_lock();
    attached = false;
}

std::string& system_name_storage() {
    static std::string name;
    return name;
}

// Runs before anything else of this module: the device lock must exist before the first attach.
struct device_mutex_init {
    device_mutex_init() { InitializeCriticalSection(&device_mutex); }
} const device_mutex_ready [[gnu::init_priority(101)]];

}  // namespace

namespace host_internal {

void report_error(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length < 0) return;
    if (static_cast<size_t>(length) >= sizeof text) length = sizeof text - 1;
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

}  // namespace host_internal

void* os_shared_section(const void* initial_image, uint32_t image_size, uint32_t size) {
    lock_device();
    if (section == nullptr && initial_image != nullptr && size != 0 && image_size <= size &&
        section_image == nullptr) {
        section_image = initial_image;
        section_image_size = image_size;
        section_size = size;
        if (attached && !map_section()) section_refused = true;
    }
    void* result = section;
    unlock_device();
    return result;
}

namespace host {

bool attach(const std::string& system) {
    if (!valid_system_name(system.c_str())) {
        host_internal::report_error(
            "wce_orvi: '%s' is no device name (1 to %u letters, digits, '_' or '-')\n",
            system.c_str(), static_cast<unsigned>(max_system_name));
        return false;
    }
    lock_device();
    detach_locked();
    std::snprintf(current_system, sizeof current_system, "%s", system.c_str());
    system_name_storage() = system;
    // Libraries loaded later (the remote client library) and helper processes started from here
    // find the same device; _putenv_s sets the C runtime's copy and the process's environment.
    _putenv_s("ORVI_SYSTEM", current_system);
    bool ok = attach_task_lock(current_system) && map_banks() && remap_private_mappings() &&
              (section_image == nullptr || map_section());
    if (ok) {
        attached = true;
    } else {
        detach_locked();
        host_internal::report_error("wce_orvi: cannot attach to device '%s'\n", current_system);
    }
    unlock_device();
    reload_environment();
    return ok;
}

const std::string& system_name() { return system_name_storage(); }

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

size_t state_block_offset(const void* object, size_t length, uint32_t block_size) {
    if (object == nullptr || length < sizeof(section_header)) return 0;
    const section_header* header = static_cast<const section_header*>(object);
    const bool sound = header->magic == section_magic && header->version == section_version &&
                       header->section_size == block_size &&
                       header->header_size == allocation_unit &&
                       length == allocation_unit + round_up(block_size, allocation_unit);
    return sound ? header->header_size : 0;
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

void reload_environment() {
    reload_debug_sink();
    reload_fail_map();
}

}  // namespace host

namespace {

// The device loader's part: attach to the device, then tell the library. False when the library
// cannot be loaded in this process.
bool load_library() {
    char system[max_system_name + 2];
    const DWORD length = GetEnvironmentVariableA("ORVI_SYSTEM", system, sizeof system);
    if (length == 0 || length >= sizeof system) std::snprintf(system, sizeof system, "default");
    if (!host::attach(system)) return false;
    const uint32_t accepted = orvi_library_entry(library_process_attach);
    lock_device();
    const bool refused = section_refused;
    unlock_device();
    if (accepted == 0 || refused) {
        report_error("wce_orvi: the library refused to load on device '%s'\n", system);
        return false;
    }
    loaded = true;
    return true;
}

void unload_library() {
    if (loaded) orvi_library_entry(library_process_detach);
}

bool built_into_program() {
    return reinterpret_cast<HMODULE>(&__ImageBase) == GetModuleHandleW(nullptr);
}

// A program that links the library's objects has no DllMain of them: it loads the library
// before its own code runs, and a process whose library cannot be loaded does not start.
[[gnu::constructor]] void load_into_program() {
    if (built_into_program() && !load_library()) TerminateProcess(GetCurrentProcess(), 127);
}

[[gnu::destructor]] void unload_from_program() {
    if (built_into_program()) unload_library();
}

}  // namespace

// The entry point of wce_orvi.dll: the OS loader's notifications go to the library.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (built_into_program()) return TRUE;
    if (reason == DLL_PROCESS_ATTACH) return load_library() ? TRUE : FALSE;
    if (reason == DLL_PROCESS_DETACH) unload_library();
    return TRUE;
}
