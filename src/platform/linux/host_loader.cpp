// The device's library loader on the host: "NAME.dll" is libNAME.so, searched in the folders of
// ORVI_LIBPATH and then beside the library itself. Libraries are never unloaded.
#include <dlfcn.h>
#include <limits.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "platform/wide_format.h"

namespace {

void* try_folder(const char* folder, size_t folder_length, const char* file) {
    char path[PATH_MAX];
    const int length = std::snprintf(path, sizeof path, "%.*s/%s", static_cast<int>(folder_length),
                                     folder, file);
    if (length < 0 || static_cast<size_t>(length) >= sizeof path || access(path, F_OK) != 0) {
        return nullptr;
    }
    void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        // There but unusable: worth a line, since the search goes on past it.
        const char* why = dlerror();
        os_debug_print(u"[ORVI_DEBUG] cannot load %hs: %hs\r\n", path, why != nullptr ? why : "?");
    }
    return module;
}

// Folder of the file that holds this code: libwce_orvi.so, or the program it is linked into.
size_t own_folder(char* out, size_t capacity) {
    Dl_info info;
    const char* file = nullptr;
    if (dladdr(reinterpret_cast<void*>(&os_load_library), &info) != 0 && info.dli_fname != nullptr &&
        std::strchr(info.dli_fname, '/') != nullptr) {
        file = info.dli_fname;
    }
    char program[PATH_MAX];
    if (file == nullptr) {
        const ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
        if (length <= 0) return 0;
        program[length] = 0;
        file = program;
    }
    const char* slash = std::strrchr(file, '/');
    const size_t length = static_cast<size_t>(slash - file);
    if (length == 0 || length >= capacity) return 0;
    std::memcpy(out, file, length);
    out[length] = 0;
    return length;
}

}  // namespace

void* os_load_library(const wide_char* name) {
    char narrow[NAME_MAX];
    if (name == nullptr || !narrow_name(name, narrow, sizeof narrow)) return nullptr;
    const size_t length = std::strlen(narrow);
    if (length <= 4 || strcasecmp(narrow + length - 4, ".dll") != 0 || std::strchr(narrow, '/')) {
        return nullptr;
    }
    char file[NAME_MAX + 8];
    std::snprintf(file, sizeof file, "lib%.*s.so", static_cast<int>(length - 4), narrow);

    const char* path = std::getenv("ORVI_LIBPATH");
    while (path != nullptr && *path != 0) {
        const char* end = std::strchr(path, ':');
        const size_t folder_length = end != nullptr ? static_cast<size_t>(end - path) : std::strlen(path);
        if (folder_length > 0) {
            if (void* module = try_folder(path, folder_length, file)) return module;
        }
        path = end != nullptr ? end + 1 : nullptr;
    }
    char folder[PATH_MAX];
    const size_t folder_length = own_folder(folder, sizeof folder);
    return folder_length > 0 ? try_folder(folder, folder_length, file) : nullptr;
}

void* os_get_proc_address(void* module, const wide_char* name) {
    char narrow[256];
    if (module == nullptr || name == nullptr || !narrow_name(name, narrow, sizeof narrow)) {
        return nullptr;
    }
    return dlsym(module, narrow);
}

// The host loader sends no per-thread notifications in the first place.
void os_disable_thread_library_calls() {}
