// Host build of the remote client library "vandrel.dll". Switching the internal memory on maps
// the device's internal memory bank (the shared-memory object "/orvi.<system>.bank.imem") at its
// fixed address in the calling process; switching it off unmaps it again. The argument selects
// nothing here.
//
// Test builds make variants of it: VANDREL_ENABLE_FAILS (switch-on returns 0),
// VANDREL_DISABLE_FAILS (switch-off returns 0) and VANDREL_NO_DISABLE (no switch-off entry
// point). When ORVI_REMOTE_LOG names a file, every call appends "enable N" or "disable N" to it.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/linux/host.h"

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

// Whether this build maps anything at all.
#if !defined(ORVI_HOST_INTERNAL_MEMORY_UNMAPPABLE) && !defined(VANDREL_ENABLE_FAILS)
#define VANDREL_MAPS 1
#endif

#define VANDREL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

void record(const char* what, uint32_t argument) {
    const char* path = std::getenv("ORVI_REMOTE_LOG");
    if (path == nullptr || *path == 0) return;
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char line[48];
    const int length = std::snprintf(line, sizeof line, "%s %u\n", what, argument);
    if (length > 0) {
        ssize_t ignored = write(fd, line, static_cast<size_t>(length));
        (void)ignored;
    }
    close(fd);
}

#if defined(VANDREL_MAPS)
pthread_mutex_t switch_mutex = PTHREAD_MUTEX_INITIALIZER;
bool mapped = false;  // by this library, in this process; under switch_mutex

bool map_internal_memory() {
    const char* system = std::getenv("ORVI_SYSTEM");
    if (system == nullptr || *system == 0) system = "default";
    char name[128];
    std::snprintf(name, sizeof name, "/orvi.%s.%s", system, host::internal_memory_object);
    const int fd = shm_open(name, O_RDWR | O_CREAT, 0600);
    if (fd < 0) return false;
    struct stat info;
    bool ok = fstat(fd, &info) == 0 &&
              (static_cast<uint64_t>(info.st_size) >= host::internal_memory_size ||
               ftruncate(fd, host::internal_memory_size) == 0);
    if (ok) {
        void* address = reinterpret_cast<void*>(uintptr_t{host::internal_memory_address});
        void* memory = mmap(address, host::internal_memory_size, PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
        // Something else lies there, or (without MAP_FIXED_NOREPLACE) the kernel put it elsewhere.
        if (memory != address && memory != MAP_FAILED) munmap(memory, host::internal_memory_size);
        ok = memory == address;
    }
    close(fd);
    return ok;
}
#endif

}  // namespace

VANDREL_EXPORT uint32_t orvi_remote_imem_enable(uint32_t argument) {
    record("enable", argument);
#if defined(VANDREL_ENABLE_FAILS)
    return 0;
#elif defined(ORVI_HOST_INTERNAL_MEMORY_UNMAPPABLE)
    return 1;
#else
    pthread_mutex_lock(&switch_mutex);
    if (!mapped) mapped = map_internal_memory();
    const bool on = mapped;
    pthread_mutex_unlock(&switch_mutex);
    return on ? 1 : 0;
#endif
}

#if !defined(VANDREL_NO_DISABLE)
VANDREL_EXPORT uint32_t orvi_remote_imem_disable(uint32_t argument) {
    record("disable", argument);
#if defined(VANDREL_DISABLE_FAILS)
    return 0;
#elif !defined(VANDREL_MAPS)
    return 1;
#else
    pthread_mutex_lock(&switch_mutex);
    if (mapped) {
        munmap(reinterpret_cast<void*>(uintptr_t{host::internal_memory_address}),
               host::internal_memory_size);
        mapped = false;
    }
    pthread_mutex_unlock(&switch_mutex);
    return 1;
#endif
}
#endif
