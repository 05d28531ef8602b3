// The executive's task lock: a process-shared, recursive, robust lock in the device's object
// "/orvi.<system>.zik", and the interrupt-context flag of each thread.
//
// The lock is one futex word holding the kernel thread id of its holder (and a bit that says
// somebody waits). Nesting is counted per thread, so only the outermost level touches the word:
// one compare-and-swap to take it, one exchange to give it back. A waiter that has waited a
// while asks the kernel whether the holder still lives; a holder that died (its process was
// killed, or its thread ended) is found that way, and the waiter takes the lock over and says
// so. This works wherever futexes do, also under user-mode emulators that lack the kernel's
// robust-list support.
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/linux/host_internal.h"
#include "platform/platform.h"

using namespace host_internal;

namespace {

constexpr uint32_t zik_magic = 0x4B495A4F;  // "OZIK"
constexpr uint32_t zik_version = 2;
constexpr uint32_t waiters_bit = 0x80000000u;
constexpr uint32_t holder_mask = 0x3FFFFFFFu;  // kernel thread ids fit in 30 bits
// How long a waiter sleeps before it asks whether the holder is still alive.
constexpr long liveness_check_ns = 20 * 1000 * 1000;

struct zik_object {
    uint32_t magic;
    uint32_t version;
    uint32_t lock_size;   // size of the lock word, the same for every word size
    uint32_t recovered;   // 1 from a recovery until the library asks (zik_task_lock_recovered)
    std::atomic<uint32_t> holder;  // 0 when free, else holder's thread id | waiters_bit
};
static_assert(sizeof(std::atomic<uint32_t>) == 4);

std::atomic<zik_object*> zik{nullptr};

// Read on every allocation and release: the initial-exec model keeps them one instruction away
// even in the shared library (they take a few bytes of the static TLS reserve).
[[gnu::tls_model("initial-exec")]] thread_local uint32_t depth = 0;
[[gnu::tls_model("initial-exec")]] thread_local uint32_t own_thread_id = 0;
[[gnu::tls_model("initial-exec")]] thread_local bool in_interrupt = false;

uint32_t thread_id() {
    if (own_thread_id == 0) own_thread_id = static_cast<uint32_t>(syscall(SYS_gettid));
    return own_thread_id;
}

// The child of a fork is another thread: it holds nothing and has an id of its own.
void forget_thread_after_fork() {
    depth = 0;
    own_thread_id = 0;
}

bool fill_zik(void* memory, size_t, const void*) {
    zik_object* object = static_cast<zik_object*>(memory);
    object->magic = zik_magic;
    object->version = zik_version;
    object->lock_size = sizeof object->holder;
    object->recovered = 0;
    object->holder.store(0, std::memory_order_relaxed);
    return true;
}

// True when the thread `id` has ended: no such task, or one that only waits to be reaped.
bool thread_has_ended(uint32_t id) {
    if (kill(static_cast<pid_t>(id), 0) != 0) return errno == ESRCH;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/stat", id);
    FILE* stat_file = std::fopen(path, "r");
    if (stat_file == nullptr) return errno == ENOENT;
    char text[256] = {};
    const size_t length = std::fread(text, 1, sizeof text - 1, stat_file);
    std::fclose(stat_file);
    // The state follows the command name, which is in parentheses and may hold blanks.
    const char* close = std::strrchr(text, ')');
    return length > 0 && close != nullptr && (close[2] == 'Z' || close[2] == 'X');
}

void futex_wait(std::atomic<uint32_t>* word, uint32_t expected) {
    const timespec timeout{0, liveness_check_ns};
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected, &timeout, nullptr, 0);
}

void futex_wake_one(std::atomic<uint32_t>* word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

// Waits for the lock. Returns true when it was taken over from a holder that had died.
bool take_contended(zik_object* object, uint32_t self) {
    // No busy wait: measured with processes churning on one device, waiters that sleep at once
    // share the lock evenly, while spinning ones let the last holder take it again and again.
    std::atomic<uint32_t>& holder = object->holder;
    for (;;) {
        uint32_t seen = holder.load(std::memory_order_relaxed);
        if (seen == 0) {
            // Others may be waiting too: keep the bit, so that the release wakes one of them.
            if (holder.compare_exchange_weak(seen, self | waiters_bit, std::memory_order_acquire)) {
                return false;
            }
            continue;
        }
        if ((seen & waiters_bit) == 0 &&
            !holder.compare_exchange_weak(seen, seen | waiters_bit, std::memory_order_relaxed)) {
            continue;
        }
        futex_wait(&holder, seen | waiters_bit);
        const uint32_t now = holder.load(std::memory_order_relaxed);
        if (now == (seen | waiters_bit) && thread_has_ended(now & holder_mask)) {
            uint32_t dead = now;
            if (holder.compare_exchange_strong(dead, self | waiters_bit, std::memory_order_acquire)) {
                return true;
            }
        }
    }
}

}  // namespace

namespace host_internal {

bool attach_task_lock(const char* system) {
    static const bool fork_handler_set = pthread_atfork(nullptr, nullptr, forget_thread_after_fork) == 0;
    (void)fork_handler_set;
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
        object->lock_size != sizeof object->holder) {
        report_error("wce_orvi: the task lock of device '%s' was made by another build; "
                     "power-cycle it\n",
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

namespace {

// The outermost level: takes the lock word.
void take_outermost() {
    zik_object* object = zik.load(std::memory_order_acquire);
    if (object == nullptr) {
        // Not attached to any device: there is nobody to exclude.
        ++depth;
        return;
    }
    const uint32_t self = thread_id();
    uint32_t expected = 0;
    if (object->holder.compare_exchange_strong(expected, self, std::memory_order_acquire)) {
        ++depth;
        return;
    }
    const bool taken_over = take_contended(object, self);
    ++depth;
    if (taken_over) {
        // What the dead holder left half done in the heaps, the library repairs or the heap
        // check names; the lock itself is sound again.
        object->recovered = 1;
        os_debug_print(u"[ORVI_DEBUG] task lock recovered from a dead holder\r\n");
    }
}

// The outermost level: gives the lock word back and wakes a waiter if there is one.
void give_outermost() {
    zik_object* object = zik.load(std::memory_order_acquire);
    if (object == nullptr) return;
    if ((object->holder.exchange(0, std::memory_order_release) & waiters_bit) != 0) {
        futex_wake_one(&object->holder);
    }
}

}  // namespace

// A thread that holds the lock only counts the nesting; both stay small enough to be inlined
// into the library's allocation paths.
void zik_task_lock() {
    if (depth != 0) {
        ++depth;
        return;
    }
    take_outermost();
}

void zik_task_free() {
    if (depth > 1) {
        --depth;
        return;
    }
    if (depth == 0) {
        os_debug_print(u"[ORVI_DEBUG] task lock released by a thread that does not hold it\r\n");
        return;
    }
    --depth;
    give_outermost();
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

}  // namespace host
