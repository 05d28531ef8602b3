// The executive's task lock: a process-shared, recursive, robust mutex in the device's object
// "/orvi.<system>.zik", and the interrupt-context flag of each thread.
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/linux/host_internal.h"
#include "platform/platform.h"

using namespace host_internal;

namespace {

constexpr uint32_t zik_magic = 0x4B495A4F;  // "OZIK"
constexpr uint32_t zik_version = 1;

struct zik_object {
    uint32_t magic;
    uint32_t version;
    uint32_t mutex_size;  // processes of another word size cannot share the mutex
    uint32_t recovered;   // 1 from a recovery until the library asks (zik_task_lock_recovered)
    pthread_mutex_t mutex;
};

std::atomic<zik_object*> zik{nullptr};

// Read on every allocation and release: the initial-exec model keeps them one instruction away
// even in the shared library (they take a few bytes of the static TLS reserve).
[[gnu::tls_model("initial-exec")]] thread_local uint32_t depth = 0;
[[gnu::tls_model("initial-exec")]] thread_local bool in_interrupt = false;

bool fill_zik(void* memory, size_t, const void*) {
    zik_object* object = static_cast<zik_object*>(memory);
    object->magic = zik_magic;
    object->version = zik_version;
    object->mutex_size = sizeof(pthread_mutex_t);
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0) return false;
    bool ok = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) == 0 &&
              pthread_mutex_init(&object->mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    return ok;
}

}  // namespace

namespace host_internal {

bool attach_task_lock(const char* system) {
    const int fd = open_or_create(system, "zik", sizeof(zik_object), fill_zik, nullptr);
    if (fd < 0) return false;
    struct stat info;
    zik_object* object = nullptr;
    if (fstat(fd, &info) == 0 && static_cast<size_t>(info.st_size) == sizeof(zik_object)) {
        void* memory = mmap(nullptr, sizeof(zik_object), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (memory != MAP_FAILED) object = static_cast<zik_object*>(memory);
    }
    close(fd);
    if (object == nullptr || object->magic != zik_magic || object->version != zik_version ||
        object->mutex_size != sizeof(pthread_mutex_t)) {
        report_error("wce_orvi: the task lock of device '%s' was made by another build or word "
                     "size; power-cycle it\n",
                     system);
        if (object != nullptr) munmap(object, sizeof(zik_object));
        return false;
    }
    zik.store(object, std::memory_order_release);
    return true;
}

void detach_task_lock() {
    zik_object* object = zik.exchange(nullptr, std::memory_order_acq_rel);
    if (object != nullptr) munmap(object, sizeof(zik_object));
}

}  // namespace host_internal

void zik_task_lock() {
    // A thread that holds the lock only counts the nesting: the mutex is taken and given back
    // once per outermost level, which keeps nested library calls off the mutex entirely.
    if (depth != 0) {
        ++depth;
        return;
    }
    zik_object* object = zik.load(std::memory_order_acquire);
    if (object == nullptr) {
        // Not attached to any device: there is nobody to exclude.
        ++depth;
        return;
    }
    const int result = pthread_mutex_lock(&object->mutex);
    if (result == EOWNERDEAD) {
        // Made consistent before anything else: an inconsistent recursive mutex refuses the
        // inner unlock of a nested level. What the dead holder left half-done in the heaps is
        // the heap check's to find.
        pthread_mutex_consistent(&object->mutex);
        ++depth;
        object->recovered = 1;
        os_debug_print(u"[ORVI_DEBUG] task lock recovered from a dead holder\r\n");
        return;
    }
    if (result != 0) {
        // Only a broken lock object gets here; going on without exclusion would corrupt the heaps.
        report_error("wce_orvi: the task lock failed: %s\n", std::strerror(result));
        std::abort();
    }
    ++depth;
}

void zik_task_free() {
    if (depth == 0) {
        os_debug_print(u"[ORVI_DEBUG] task lock released by a thread that does not hold it\r\n");
        return;
    }
    if (--depth != 0) return;
    zik_object* object = zik.load(std::memory_order_acquire);
    if (object != nullptr) pthread_mutex_unlock(&object->mutex);
}

uint32_t zik_task_lock_recovered() {
    // Kept in the lock object, not per thread: a holder that only looks (the heap check) leaves
    // the repair to the next operation of the library, in whichever process it runs.
    zik_object* object = zik.load(std::memory_order_acquire);
    if (depth != 1 || object == nullptr || object->recovered == 0) return 0;
    object->recovered = 0;
    return 1;
}

uint32_t zik_is_in_irq_mode() { return in_interrupt ? 1 : 0; }

namespace host {

void set_irq_mode(bool in_interrupt_context) { in_interrupt = in_interrupt_context; }

uint32_t task_lock_depth() { return depth; }

bool task_lock_recovers_dead_holders() {
    void* head = nullptr;
    size_t length = 0;
    return syscall(SYS_get_robust_list, 0, &head, &length) == 0;
}

}  // namespace host
