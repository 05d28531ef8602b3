// The device's library loader on Win32: "NAME.dll" is loaded with LoadLibraryW from the folders
// of ORVI_LIBPATH (separated by ';', since ':' belongs to drive letters) and then from beside
// wce_orvi.dll (or the program that links the library). Libraries are never unloaded.
#include <windows.h>

#include <cwchar>

#include "platform/platform.h"
#include "platform/wide_format.h"
#include "platform/win32/host_internal.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace {

void* try_folder(const wchar_t* folder, size_t folder_length, const wchar_t* file) {
    wchar_t path[MAX_PATH];
    const int length = std::swprintf(path, MAX_PATH, L"%.*ls\\%ls", static_cast<int>(folder_length),
                                     folder, file);
    if (length < 0 || GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) return nullptr;
    HMODULE module = LoadLibraryW(path);
    if (module == nullptr) {
        // There but unusable: worth a line, since the search goes on past it.
        os_debug_print(u"[ORVI_DEBUG] cannot load %s: error %d\r\n",
                       reinterpret_cast<const wide_char*>(path), GetLastError());
    }
    return module;
}

// Folder of the module that holds this code, without its trailing backslash.
size_t own_folder(wchar_t* out, size_t capacity) {
    const DWORD length = GetModuleFileNameW(reinterpret_cast<HMODULE>(&__ImageBase), out,
                                            static_cast<DWORD>(capacity));
    if (length == 0 || length >= capacity) return 0;
    wchar_t* slash = std::wcsrchr(out, L'\\');
    if (slash == nullptr) return 0;
    *slash = 0;
    return static_cast<size_t>(slash - out);
}

}  // namespace

void* os_load_library(const wide_char* name) {
    char narrow[MAX_PATH];
    if (name == nullptr || !narrow_name(name, narrow, sizeof narrow)) return nullptr;
    const wchar_t* file = reinterpret_cast<const wchar_t*>(name);
    const size_t length = std::wcslen(file);
    if (length <= 4 || _wcsicmp(file + length - 4, L".dll") != 0 || std::wcschr(file, L'\\') ||
        std::wcschr(file, L'/')) {
        return nullptr;
    }
    wchar_t path[4096];
    if (host_internal::read_environment(L"ORVI_LIBPATH", path, 4096)) {
        const wchar_t* folder = path;
        while (*folder != 0) {
            const wchar_t* end = std::wcschr(folder, L';');
            const size_t folder_length = end != nullptr ? static_cast<size_t>(end - folder)
                                                        : std::wcslen(folder);
            if (folder_length > 0) {
                if (void* module = try_folder(folder, folder_length, file)) return module;
            }
            if (end == nullptr) break;
            folder = end + 1;
        }
    }
    wchar_t folder[MAX_PATH];
    const size_t folder_length = own_folder(folder, MAX_PATH);
    return folder_length > 0 ? try_folder(folder, folder_length, file) : nullptr;
}

void* os_get_proc_address(void* module, const wide_char* name) {
    char narrow[256];
    if (module == nullptr || name == nullptr || !narrow_name(name, narrow, sizeof narrow)) {
        return nullptr;
    }
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), narrow));
}

// A program that links the library's objects is no library: it has no notifications to stop.
void os_disable_thread_library_calls() {
    HMODULE self = reinterpret_cast<HMODULE>(&__ImageBase);
    if (self != GetModuleHandleW(nullptr)) DisableThreadLibraryCalls(self);
}
