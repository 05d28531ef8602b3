/* A counting wrapper around the C allocation and mapping calls, preloaded (LD_PRELOAD) into the
 * helper process of the steady-state scenario. It forwards every call to glibc and, between
 * orvi_count_begin() and orvi_count_end(), counts it. Allocations made from C++ reach it too:
 * libstdc++'s operator new calls malloc.
 *
 * malloc and friends forward to glibc's __libc_* entry points, which never call back into the
 * wrapper; the mapping calls forward to the next definition (glibc's), looked up on first use.
 * Written in C so that the definitions match glibc's declarations exactly. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/types.h>

void* __libc_malloc(size_t size);
void __libc_free(void* pointer);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);

#define EXPORT __attribute__((visibility("default")))

/* The order of orvi_count_end's output. */
enum counted { c_malloc, c_calloc, c_realloc, c_free, c_aligned, c_mmap, c_munmap, c_mremap,
               counted_calls };

static atomic_bool counting;
static _Atomic uint64_t counts[counted_calls];

static inline void count(enum counted call) {
    if (atomic_load_explicit(&counting, memory_order_relaxed)) {
        atomic_fetch_add_explicit(&counts[call], 1, memory_order_relaxed);
    }
}

typedef void* (*mmap_fn)(void*, size_t, int, int, int, off_t);
typedef void* (*mmap64_fn)(void*, size_t, int, int, int, off64_t);
typedef int (*munmap_fn)(void*, size_t);
typedef void* (*mremap_fn)(void*, size_t, size_t, int, ...);

static mmap_fn real_mmap;
static mmap64_fn real_mmap64;
static munmap_fn real_munmap;
static mremap_fn real_mremap;

EXPORT void orvi_count_begin(void) {
    for (unsigned i = 0; i < counted_calls; ++i) atomic_store(&counts[i], 0);
    atomic_store(&counting, 1);
}

/* Stops counting and writes the counts of malloc, calloc, realloc, free, the aligned calls
 * (aligned_alloc, memalign, posix_memalign, valloc, pvalloc), mmap, munmap and mremap. */
EXPORT void orvi_count_end(uint64_t* out) {
    atomic_store(&counting, 0);
    for (unsigned i = 0; i < counted_calls; ++i) out[i] = atomic_load(&counts[i]);
}

EXPORT void* malloc(size_t size) {
    count(c_malloc);
    return __libc_malloc(size);
}

EXPORT void free(void* pointer) {
    count(c_free);
    __libc_free(pointer);
}

EXPORT void* calloc(size_t number, size_t size) {
    count(c_calloc);
    return __libc_calloc(number, size);
}

EXPORT void* realloc(void* pointer, size_t size) {
    count(c_realloc);
    return __libc_realloc(pointer, size);
}

EXPORT void* aligned_alloc(size_t alignment, size_t size) {
    count(c_aligned);
    return __libc_memalign(alignment, size);
}

EXPORT void* memalign(size_t alignment, size_t size) {
    count(c_aligned);
    return __libc_memalign(alignment, size);
}

EXPORT int posix_memalign(void** result, size_t alignment, size_t size) {
    count(c_aligned);
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* pointer = __libc_memalign(alignment, size);
    if (pointer == NULL) return ENOMEM;
    *result = pointer;
    return 0;
}

EXPORT void* valloc(size_t size) {
    count(c_aligned);
    return __libc_valloc(size);
}

EXPORT void* pvalloc(size_t size) {
    count(c_aligned);
    return __libc_pvalloc(size);
}

EXPORT void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
    if (real_mmap == NULL) real_mmap = (mmap_fn)dlsym(RTLD_NEXT, "mmap");
    count(c_mmap);
    return real_mmap(address, length, protection, flags, fd, offset);
}

EXPORT void* mmap64(void* address, size_t length, int protection, int flags, int fd,
                    off64_t offset) {
    if (real_mmap64 == NULL) real_mmap64 = (mmap64_fn)dlsym(RTLD_NEXT, "mmap64");
    count(c_mmap);
    return real_mmap64(address, length, protection, flags, fd, offset);
}

EXPORT int munmap(void* address, size_t length) {
    if (real_munmap == NULL) real_munmap = (munmap_fn)dlsym(RTLD_NEXT, "munmap");
    count(c_munmap);
    return real_munmap(address, length);
}

EXPORT void* mremap(void* address, size_t length, size_t new_length, int flags, ...) {
    if (real_mremap == NULL) real_mremap = (mremap_fn)dlsym(RTLD_NEXT, "mremap");
    count(c_mremap);
    void* new_address = NULL;
    if (flags & MREMAP_FIXED) {
        va_list args;
        va_start(args, flags);
        new_address = va_arg(args, void*);
        va_end(args);
    }
    return real_mremap(address, length, new_length, flags, new_address);
}
