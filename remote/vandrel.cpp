// Host build of the remote client library "vandrel.dll". It switches the power of the device's
// internal memory bank (the shared-memory object "/orvi.<system>.bank.imem"), whose power state
// lies in the page behind the bank's bytes and belongs to the device, not to a process. Every
// process attached to the device has the bank mapped at its fixed address already; switching
// on only powers it, and switching off cuts the power, which loses what the bank held: the
// bytes are scrambled, at every switch-off, however often it is made. The argument selects nothing here.
//
// Test builds make variants of it: VANDREL_ENABLE_FAILS (switch-on returns 0),
// VANDREL_DISABLE_FAILS (switch-off returns 0), VANDREL_NO_DISABLE (no switch-off entry point)
// and VANDREL_GATED (a slow switch: each entry point waits until the file that
// ORVI_REMOTE_ENABLE_GATE or ORVI_REMOTE_DISABLE_GATE names exists, when the variable is set).
// When ORVI_REMOTE_LOG names a file, every call appends "enable N" or "disable N" to it, before
// it waits or switches.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/host.h"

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

// Waits until the file that the variable `gate` names exists; at once when it names none.
void wait_for_gate([[maybe_unused]] const char* gate) {
#if defined(VANDREL_GATED)
    const char* path = std::getenv(gate);
    if (path == nullptr || *path == 0) return;
    while (access(path, F_OK) != 0) usleep(1000);
#endif
}

// Not every variant switches both ways, so not every variant uses each of the functions below.

// The device's internal memory object, mapped whole wherever the kernel likes (this library
// needs no fixed address for it). Null when it cannot be opened.
[[maybe_unused]] uint8_t* map_bank_object() {
    const char* system = std::getenv("ORVI_SYSTEM");
    if (system == nullptr || *system == 0) system = "default";
    char name[128];
    std::snprintf(name, sizeof name, "/orvi.%s.%s", system, host::internal_memory_object);
    const int fd = shm_open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    struct stat info;
    const bool sized = fstat(fd, &info) == 0 &&
                       (static_cast<uint64_t>(info.st_size) >= host::internal_memory_object_size ||
                        ftruncate(fd, host::internal_memory_object_size) == 0);
    void* memory = sized ? mmap(nullptr, host::internal_memory_object_size, PROT_READ | PROT_WRITE,
                                MAP_SHARED, fd, 0)
                         : MAP_FAILED;
    close(fd);
    return memory == MAP_FAILED ? nullptr : static_cast<uint8_t*>(memory);
}

[[maybe_unused]] void unmap_bank_object(uint8_t* object) {
    munmap(object, host::internal_memory_object_size);
}

[[maybe_unused]] uint32_t* power_word(uint8_t* object) {
    return &reinterpret_cast<host::internal_memory_power*>(object +
                                                           host::internal_memory_power_offset)->on;
}

// What a bank holds once its power is cut: nothing anybody wrote, and never the same twice.
[[maybe_unused]] void scramble(uint8_t* bytes) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t state = static_cast<uint64_t>(now.tv_nsec) ^ static_cast<uint64_t>(now.tv_sec) << 32;
    state = (state ^ static_cast<uint64_t>(getpid())) | 1;
    uint32_t* words = reinterpret_cast<uint32_t*>(bytes);
    for (uint32_t i = 0; i < host::internal_memory_size / 4; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        words[i] = static_cast<uint32_t>(state >> 16);
    }
}

}  // namespace

VANDREL_EXPORT uint32_t orvi_remote_imem_enable(uint32_t argument) {
    record("enable", argument);
    wait_for_gate("ORVI_REMOTE_ENABLE_GATE");
#if defined(VANDREL_ENABLE_FAILS)
    return 0;
#else
    uint8_t* object = map_bank_object();
    if (object == nullptr) return 0;
    __atomic_store_n(power_word(object), 1u, __ATOMIC_SEQ_CST);
    unmap_bank_object(object);
    return 1;
#endif
}

#if !defined(VANDREL_NO_DISABLE)
VANDREL_EXPORT uint32_t orvi_remote_imem_disable(uint32_t argument) {
    record("disable", argument);
    wait_for_gate("ORVI_REMOTE_DISABLE_GATE");
#if defined(VANDREL_DISABLE_FAILS)
    return 0;
#else
    uint8_t* object = map_bank_object();
    if (object == nullptr) return 0;
    // Every switch-off loses the bank, whatever the power word says: a switch-off cut short
    // after it cleared the word has not scrambled everything yet, and the one made for it next
    // must not find the last holder's bytes.
    scramble(object);
    __atomic_store_n(power_word(object), 0u, __ATOMIC_SEQ_CST);
    unmap_bank_object(object);
    return 1;
#endif
}
#endif
