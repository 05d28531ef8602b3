// The peers: the allocators a user would pick instead of ours, each measured as itself.
//
// glibc is the process's own malloc. jemalloc and mimalloc would each replace malloc in a program
// linked with them, so they are loaded with dlopen(RTLD_LOCAL) instead: their symbols stay out
// of the global scope, and only their own entry points, found with dlsym on their handles, are
// called. Debian builds jemalloc without a symbol prefix, so its entry points are plain mallocx
// and dallocx (a build with the je_ prefix is found too). jemalloc's thread-local storage is of the initial-exec model, which dlopen can
// only place in the static TLS surplus; main() makes room for it (glibc.rtld.optional_static_tls)
// before anything is loaded.

#include <dlfcn.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "bench_support.h"

namespace orvi_bench {

namespace {

// MALLOCX_ALIGN(1024) of jemalloc's header: the base-2 logarithm of the alignment.
constexpr int jemalloc_align_1k = 10;

using mallocx_fn = void* (*)(size_t, int);
using dallocx_fn = void (*)(void*, int);
using mallctl_fn = int (*)(const char*, void*, size_t*, void*, size_t);
using mi_malloc_aligned_fn = void* (*)(size_t, size_t);
using mi_free_fn = void (*)(void*);
using mi_version_fn = int (*)();

mallocx_fn je_mallocx = nullptr;
dallocx_fn je_dallocx = nullptr;
mi_malloc_aligned_fn mi_malloc_aligned = nullptr;
mi_free_fn mi_free = nullptr;

void* glibc_allocate(uint32_t size) { return std::aligned_alloc(1024, size); }
void glibc_release(void* buffer) { std::free(buffer); }
void* jemalloc_allocate(uint32_t size) { return je_mallocx(size, jemalloc_align_1k); }
void jemalloc_release(void* buffer) { je_dallocx(buffer, jemalloc_align_1k); }
void* mimalloc_allocate(uint32_t size) { return mi_malloc_aligned(size, 1024); }
void mimalloc_release(void* buffer) { mi_free(buffer); }

const Allocator glibc_allocator{"glibc", glibc_allocate, glibc_release, nullptr, nullptr};
const Allocator jemalloc_allocator{"jemalloc", jemalloc_allocate, jemalloc_release, nullptr,
                                   nullptr};
const Allocator mimalloc_allocator{"mimalloc", mimalloc_allocate, mimalloc_release, nullptr,
                                   nullptr};

std::vector<const Allocator*> loaded;

std::string library_of(void* symbol) {
    Dl_info info{};
    if (symbol == nullptr || dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) return "?";
    return info.dli_fname;
}

template <typename Function>
Function lookup(void* handle, const char* name) {
    return reinterpret_cast<Function>(dlsym(handle, name));
}

// Checks that the process's malloc is still glibc's: the definition the global scope resolves
// is libc's own, and a 1-byte block has glibc's usable size (three words: the smallest chunk
// less its size field), which neither jemalloc (8) nor mimalloc (8 or 16) gives on 64 bits.
bool glibc_malloc_intact(std::string& how) {
    void* global = dlsym(RTLD_DEFAULT, "malloc");
    void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    void* libc_malloc = libc != nullptr ? dlsym(libc, "malloc") : nullptr;
    if (libc != nullptr) dlclose(libc);
    void* probe = std::malloc(1);
    benchmark::DoNotOptimize(probe);
    const size_t usable = malloc_usable_size(probe);
    std::free(probe);
    const size_t glibc_usable = 3 * sizeof(size_t);
    how = format("malloc resolves to %s (libc's own: %s), malloc_usable_size(malloc(1)) = %zu "
                 "(glibc: %zu)",
                 library_of(global).c_str(), global == libc_malloc ? "yes" : "NO", usable,
                 glibc_usable);
    return global != nullptr && global == libc_malloc && usable == glibc_usable;
}

}  // namespace

bool load_peers(std::vector<std::string>& report) {
    loaded = {&glibc_allocator};

    if (void* handle = dlopen("libjemalloc.so.2", RTLD_NOW | RTLD_LOCAL)) {
        // A build with the "je_" prefix names them je_mallocx and je_dallocx.
        const char* prefix = dlsym(handle, "mallocx") != nullptr ? "" : "je_";
        je_mallocx = lookup<mallocx_fn>(handle, (std::string(prefix) + "mallocx").c_str());
        je_dallocx = lookup<dallocx_fn>(handle, (std::string(prefix) + "dallocx").c_str());
        const auto mallctl = lookup<mallctl_fn>(handle, (std::string(prefix) + "mallctl").c_str());
        const char* version = "?";
        size_t length = sizeof version;
        if (mallctl != nullptr) mallctl("version", &version, &length, nullptr, 0);
        if (je_mallocx != nullptr && je_dallocx != nullptr) {
            loaded.push_back(&jemalloc_allocator);
            report.push_back(format("jemalloc %s: dlopen(RTLD_LOCAL) of %s, %smallocx/%sdallocx "
                                    "with MALLOCX_ALIGN(1024)",
                                    version, library_of(reinterpret_cast<void*>(je_mallocx)).c_str(),
                                    prefix, prefix));
        } else {
            report.push_back("jemalloc: libjemalloc.so.2 has no mallocx/dallocx; not measured");
        }
    } else {
        report.push_back(std::string("jemalloc: not measured: ") + dlerror());
    }

    if (void* handle = dlopen("libmimalloc.so.2", RTLD_NOW | RTLD_LOCAL)) {
        mi_malloc_aligned = lookup<mi_malloc_aligned_fn>(handle, "mi_malloc_aligned");
        mi_free = lookup<mi_free_fn>(handle, "mi_free");
        const auto version = lookup<mi_version_fn>(handle, "mi_version");
        if (mi_malloc_aligned != nullptr && mi_free != nullptr) {
            loaded.push_back(&mimalloc_allocator);
            const int number = version != nullptr ? version() : 0;
            report.push_back(format(
                "mimalloc %d.%d.%d: dlopen(RTLD_LOCAL) of %s, mi_malloc_aligned(n, 1024)/mi_free",
                number / 100, number / 10 % 10, number % 10,
                library_of(reinterpret_cast<void*>(mi_malloc_aligned)).c_str()));
        } else {
            report.push_back("mimalloc: libmimalloc.so.2 has no mi_malloc_aligned/mi_free; not "
                             "measured");
        }
    } else {
        report.push_back(std::string("mimalloc: not measured: ") + dlerror());
    }

    std::string how;
    const bool intact = glibc_malloc_intact(how);
    report.push_back(std::string("glibc: aligned_alloc(1024, n)/free; after loading the peers ") +
                     how + (intact ? "" : ": NOT glibc's malloc"));
    return intact;
}

const Allocator* find_peer(const std::string& name) {
    for (const Allocator* allocator : loaded) {
        if (name == allocator->name) return allocator;
    }
    return nullptr;
}

std::vector<const Allocator*> allocators() {
    std::vector<const Allocator*> all{&orvi()};
    all.insert(all.end(), loaded.begin(), loaded.end());
    return all;
}

std::vector<const Allocator*> allocators(const std::vector<std::string>& names) {
    std::vector<const Allocator*> chosen{&orvi()};
    for (const std::string& name : names) {
        if (const Allocator* peer = find_peer(name)) chosen.push_back(peer);
    }
    return chosen;
}

}  // namespace orvi_bench
