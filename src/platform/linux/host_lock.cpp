// The executive's task lock: a process-shared, recursive, robust lock in the device's object
// "/orvi.<system>.zik", and the interrupt-context flag of each thread.
//
// The lock is one futex word holding the kernel thread id of its holder (and a bit that says
// somebody waits). Nesting is counted per thread, so only the outermost level touches the word:
// one compare-and-swap to take it, one exchange to give it back, and beside it the holder's
// identity: its thread id and the time its thread started. A waiter that has waited a while
// asks the kernel whether the holder still lives; a holder that died (its process was killed,
// or its thread ended) is found that way, and the waiter takes the lock over and says so. The
// start time tells a dead holder from a thread that was given its id later, so a reused id
// does not keep the lock taken. This works wherever futexes and /proc do, also under user-mode
// emulators that lack the kernel's robust-list support (and the kernel's robust list of each
// thread is glibc's, for its own robust mutexes).
//
// Under contention the lock goes round in turns. A thread that holds it may take it again at
// once, call after call, while the heaps it works on stay in its core's cache; handing the lock
// to another core costs that core the whole working set, which on a many-core host is far more
// than one allocation. Waiters sleep. A release wakes one of them (never a second while the first
// has not run); it waits until the turn in progress is turn_length_us old, then asks, and the
// next release hands the lock straight to it. So no waiter waits much longer than a turn per
// process ahead of it, and the lock changes cores about once a turn, not once a call. A lock
// handed over carries a mark until its new holder's thread takes it up: a waiter that died
// after asking never ran anything under the lock, so the next taker takes such a lock over
// without a word, and nothing is repaired.
#include <fcntl.h>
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
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/linux/host_internal.h"
#include "platform/platform.h"

using namespace host_internal;

namespace {

constexpr uint32_t zik_magic = 0x4B495A4F;  // "OZIK"
constexpr uint32_t zik_version = 4;
constexpr uint32_t waiters_bit = 0x80000000u;
constexpr uint32_t handed_bit = 0x40000000u;   // handed over, not yet taken up by its thread
constexpr uint32_t holder_mask = 0x3FFFFFFFu;  // kernel thread ids fit in 30 bits
constexpr uint32_t asleep_bit = 0x80000000u;   // in handoff_to: the asking waiter sleeps
// How long a waiter sleeps before it asks whether the holder is still alive.
constexpr long liveness_check_ns = 20 * 1000 * 1000;
// How long a thread may keep the lock, call after call, while others wait. Measured with eight
// processes churning on one device of a 15-core host: turns of 0.2 ms keep about half the
// throughput of one process, 1 ms about two thirds; a waiter then waits up to about a turn for
// each process ahead of it (some 10 ms with eight).
constexpr uint32_t turn_length_us = 1000;
// How often a waiter that asked to be handed the lock looks before it sleeps.
constexpr int handoff_spins = 4096;

struct zik_object {
    uint32_t magic;
    uint32_t version;
    uint32_t lock_size;   // size of the lock word, the same for every word size
    uint32_t recovered;   // 1 from a recovery until the library asks (zik_task_lock_recovered)
    std::atomic<uint32_t> holder;  // 0 when free, else holder's thread id | waiters_bit
    std::atomic<uint32_t> handoff_to;     // waiter the next release hands the lock to, | asleep_bit
    std::atomic<uint32_t> wake_pending;   // 1 from a release's wake until a waiter takes the lock
    std::atomic<uint32_t> turn_began_us;  // when the current turn began (monotonic clock)
    // Identities (see thread_identity): of the thread the holder word names, 0 while unknown
    // (between a take and its record, or with the lock free); of the waiter that asked, which
    // a release that hands the lock over copies to the holder's.
    std::atomic<uint64_t> holder_identity;
    std::atomic<uint64_t> asker_identity;
};
static_assert(sizeof(std::atomic<uint32_t>) == 4);
static_assert(sizeof(std::atomic<uint64_t>) == 8);
static_assert(offsetof(zik_object, holder) == 16);
static_assert(offsetof(zik_object, turn_began_us) == 28);
static_assert(offsetof(zik_object, holder_identity) == 32);
static_assert(sizeof(zik_object) == 48);

std::atomic<zik_object*> zik{nullptr};

// Read on every allocation and release: the initial-exec model keeps them one instruction away
// even in the shared library (they take a few bytes of the static TLS reserve).
[[gnu::tls_model("initial-exec")]] thread_local uint32_t depth = 0;
[[gnu::tls_model("initial-exec")]] thread_local uint64_t own_identity = 0;
[[gnu::tls_model("initial-exec")]] thread_local bool in_interrupt = false;

// The kernel's facts about thread `id`, from /proc/<id>/task/<id>/stat (a path that works for
// every thread and that qemu's user mode passes to the host unchanged).
struct thread_facts {
    bool found;       // the thread exists, or its state could not be read
    bool ended;       // it only waits to be reaped
    uint32_t start;   // when it started, in clock ticks since boot; 0 when unknown
};

thread_facts read_thread(uint32_t id) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/task/%u/stat", id, id);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {errno != ENOENT && errno != ESRCH, false, 0};
    char text[512];
    const ssize_t length = read(fd, text, sizeof text - 1);
    close(fd);
    if (length <= 0) return {true, false, 0};
    text[length] = 0;
    // The state follows the command name, which is in parentheses and may hold blanks; the
    // start time is the 20th field after it.
    const char* field = std::strrchr(text, ')');
    if (field == nullptr || field[1] != ' ') return {true, false, 0};
    const bool ended = field[2] == 'Z' || field[2] == 'X';
    for (int skipped = 0; skipped < 20 && field != nullptr; ++skipped) {
        field = std::strchr(field + 1, ' ');
    }
    if (field == nullptr) return {true, ended, 0};
    return {true, ended, static_cast<uint32_t>(std::strtoull(field + 1, nullptr, 10))};
}

uint32_t identity_thread(uint64_t identity) { return static_cast<uint32_t>(identity); }
uint32_t identity_start(uint64_t identity) { return static_cast<uint32_t>(identity >> 32); }

// This thread's identity: its kernel thread id in the low half, its start time in the high
// half. Read once per thread.
uint64_t thread_identity() {
    if (own_identity == 0) {
        const uint32_t id = static_cast<uint32_t>(syscall(SYS_gettid));
        own_identity = id | uint64_t{read_thread(id).start} << 32;
    }
    return own_identity;
}

// The child of a fork is another thread: it holds nothing and has an identity of its own.
void forget_thread_after_fork() {
    depth = 0;
    own_identity = 0;
}

bool fill_zik(void* memory, size_t, const void*) {
    zik_object* object = static_cast<zik_object*>(memory);
    object->magic = zik_magic;
    object->version = zik_version;
    object->lock_size = sizeof object->holder;
    object->recovered = 0;
    object->holder.store(0, std::memory_order_relaxed);
    object->handoff_to.store(0, std::memory_order_relaxed);
    object->wake_pending.store(0, std::memory_order_relaxed);
    object->turn_began_us.store(0, std::memory_order_relaxed);
    object->holder_identity.store(0, std::memory_order_relaxed);
    object->asker_identity.store(0, std::memory_order_relaxed);
    return true;
}

// True when the thread that the holder word names as `id`, whose identity is `recorded` (when
// known), has ended: no such thread, one that only waits to be reaped, or one that started at
// another time, to which the kernel gave the id after the holder's thread ended.
bool holder_has_ended(uint32_t id, uint64_t recorded) {
    // A thread of another user (EPERM) is looked at like any other.
    if (kill(static_cast<pid_t>(id), 0) != 0 && errno == ESRCH) return true;
    const thread_facts facts = read_thread(id);
    if (!facts.found || facts.ended) return true;
    return identity_thread(recorded) == id && identity_start(recorded) != 0 && facts.start != 0 &&
           identity_start(recorded) != facts.start;
}

// Sleeps while `word` holds `expected`. True when it slept the whole liveness period: then it is
// time to ask whether the holder still lives.
bool futex_wait(std::atomic<uint32_t>* word, uint32_t expected) {
    const timespec timeout{0, liveness_check_ns};
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected, &timeout,
                   nullptr, 0) != 0 &&
           errno == ETIMEDOUT;
}

// Returns how many threads it woke.
long futex_wake(std::atomic<uint32_t>* word, int threads) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, threads, nullptr,
                   nullptr, 0);
}

uint32_t monotonic_us() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000000u +
                                 static_cast<uint64_t>(now.tv_nsec) / 1000u);
}

// A waiter that now has the lock: its turn begins, and the next release may wake another.
void begin_turn(zik_object* object, uint32_t self, bool asked) {
    object->holder_identity.store(thread_identity(), std::memory_order_relaxed);
    if (asked) {
        // Still pending when the lock came another way. A request already granted is gone, and
        // the word may by now hold the next waiter's: that one stays.
        uint32_t request = self;
        object->handoff_to.compare_exchange_strong(request, 0, std::memory_order_relaxed);
    }
    object->wake_pending.store(0, std::memory_order_relaxed);
    object->turn_began_us.store(monotonic_us(), std::memory_order_relaxed);
}

enum class take_over { none, from_waiter, from_holder };

// Takes the lock over from `seen` if the thread it names has ended. A lock that was handed to a
// waiter which never took it up held nobody who could have left anything half done.
take_over take_over_if_dead(zik_object* object, uint32_t seen, uint32_t self) {
    const uint32_t id = seen & holder_mask;
    // Acquired, so that the identity read next is at least as new as the word.
    if (id == 0 || object->holder.load(std::memory_order_acquire) != seen ||
        !holder_has_ended(id, object->holder_identity.load(std::memory_order_relaxed))) {
        return take_over::none;
    }
    if (!object->holder.compare_exchange_strong(seen, self | waiters_bit,
                                                std::memory_order_acquire)) {
        return take_over::none;
    }
    return (seen & handed_bit) != 0 ? take_over::from_waiter : take_over::from_holder;
}

// A waiter to which a release handed the lock takes it up, unless a taker found it dead first.
// True when the lock is now its own.
bool take_up(std::atomic<uint32_t>& holder, uint32_t seen, uint32_t self) {
    while ((seen & holder_mask) == self) {
        if ((seen & handed_bit) == 0) return true;
        if (holder.compare_exchange_weak(seen, seen & ~handed_bit, std::memory_order_acquire)) {
            return true;
        }
    }
    return false;
}

// A waiter that asked: the next release hands it the lock. It looks for a while, since a
// release comes within one call unless the holder is stopped, then sleeps on its request.
// Returns true when the lock is its own. Otherwise `seen` is the holder it last saw, and
// `timed_out` says whether it slept the whole liveness period.
bool wait_for_handoff(zik_object* object, uint32_t self, uint32_t& seen, bool& timed_out) {
    std::atomic<uint32_t>& holder = object->holder;
    for (int spin = 0; spin < handoff_spins; ++spin) {
        seen = holder.load(std::memory_order_acquire);
        if ((seen & holder_mask) == self) return true;
    }
    timed_out = false;
    uint32_t request = self;
    if (object->handoff_to.compare_exchange_strong(request, self | asleep_bit,
                                                   std::memory_order_relaxed)) {
        timed_out = futex_wait(&object->handoff_to, self | asleep_bit);
        request = self | asleep_bit;
        object->handoff_to.compare_exchange_strong(request, self, std::memory_order_relaxed);
    }
    seen = holder.load(std::memory_order_acquire);
    return (seen & holder_mask) == self;
}

// Waits for the lock. Returns true when it was taken over from a holder that had died.
[[gnu::noinline]] bool take_contended(zik_object* object, uint32_t self) {
    std::atomic<uint32_t>& holder = object->holder;
    bool asked = false;
    for (;;) {
        uint32_t seen = holder.load(std::memory_order_relaxed);
        if (seen == 0) {
            // Others may be waiting too: keep the bit, so that the release wakes one of them.
            if (holder.compare_exchange_weak(seen, self | waiters_bit, std::memory_order_acquire)) {
                begin_turn(object, self, asked);
                return false;
            }
            continue;
        }
        if (asked) {
            bool timed_out = false;
            if (wait_for_handoff(object, self, seen, timed_out) && take_up(holder, seen, self)) {
                begin_turn(object, self, asked);
                return false;
            }
            if (timed_out) {
                const take_over taken = take_over_if_dead(object, seen, self);
                if (taken != take_over::none) {
                    begin_turn(object, self, asked);
                    return taken == take_over::from_holder;
                }
            }
            continue;
        }
        if ((seen & waiters_bit) == 0 &&
            !holder.compare_exchange_weak(seen, seen | waiters_bit, std::memory_order_relaxed)) {
            continue;
        }
        const bool timed_out = futex_wait(&holder, seen | waiters_bit);
        // Woken or timed out: wait out the turn in progress, then ask for the lock, unless
        // another waiter asked first.
        const uint32_t turn_age =
            monotonic_us() - object->turn_began_us.load(std::memory_order_relaxed);
        if (turn_age < turn_length_us) {
            const timespec rest{0, static_cast<long>(turn_length_us - turn_age) * 1000};
            nanosleep(&rest, nullptr);
        }
        uint32_t none = 0;
        asked = object->handoff_to.compare_exchange_strong(none, self, std::memory_order_relaxed);
        if (asked) object->asker_identity.store(thread_identity(), std::memory_order_relaxed);
        const uint32_t now = holder.load(std::memory_order_relaxed);
        if (timed_out && now == (seen | waiters_bit)) {
            const take_over taken = take_over_if_dead(object, now, self);
            if (taken != take_over::none) {
                begin_turn(object, self, asked);
                return taken == take_over::from_holder;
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

// The outermost level: takes the lock word. Kept out of line, so that the nested levels, which
// only count, save no registers.
[[gnu::noinline]] void take_outermost() {
    zik_object* object = zik.load(std::memory_order_acquire);
    if (object == nullptr) {
        // Not attached to any device: there is nobody to exclude.
        ++depth;
        return;
    }
    const uint64_t identity = thread_identity();
    const uint32_t self = identity_thread(identity);
    uint32_t expected = 0;
    if (object->holder.compare_exchange_strong(expected, self, std::memory_order_acquire)) {
        object->holder_identity.store(identity, std::memory_order_relaxed);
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

// The outermost level: hands the lock to the waiter that asked for it, or gives the lock word
// back and wakes a waiter if there is one and none woken is on its way.
[[gnu::noinline]] void give_outermost() {
    zik_object* object = zik.load(std::memory_order_acquire);
    if (object == nullptr) return;
    if (object->handoff_to.load(std::memory_order_relaxed) != 0) {
        const uint32_t request = object->handoff_to.exchange(0, std::memory_order_relaxed);
        if (request != 0) {
            const uint32_t next = request & holder_mask;
            // Its identity, when it recorded it in time; a record left by another asker is not
            // its own.
            const uint64_t asker = object->asker_identity.exchange(0, std::memory_order_relaxed);
            object->holder_identity.store(identity_thread(asker) == next ? asker : 0,
                                          std::memory_order_relaxed);
            // The others still sleep: keep the bit, so that the next holder's release wakes one.
            object->holder.store(next | handed_bit | waiters_bit, std::memory_order_release);
            // A waiter that asked before may still sleep on the word too: wake both, each looks.
            if ((request & asleep_bit) != 0) futex_wake(&object->handoff_to, INT_MAX);
            return;
        }
    }
    object->holder_identity.store(0, std::memory_order_relaxed);
    if ((object->holder.exchange(0, std::memory_order_release) & waiters_bit) != 0 &&
        object->wake_pending.exchange(1, std::memory_order_relaxed) == 0 &&
        futex_wake(&object->holder, 1) <= 0) {
        // Nobody slept yet, so nobody is on the way: the next release must wake again.
        object->wake_pending.store(0, std::memory_order_relaxed);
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

uint32_t task_lock_next_holder() {
    const zik_object* object = zik.load(std::memory_order_acquire);
    return object == nullptr ? 0 : object->handoff_to.load(std::memory_order_relaxed) & holder_mask;
}

task_lock_word task_lock_holder() {
    const zik_object* object = zik.load(std::memory_order_acquire);
    const uint32_t word = object == nullptr ? 0 : object->holder.load(std::memory_order_relaxed);
    return {word & holder_mask, (word & handed_bit) != 0, (word & waiters_bit) != 0};
}

}  // namespace host

#if defined(ORVI_TEST_POINTS)
namespace host_internal {

void pass_task_lock_to(uint32_t thread) {
    zik_object* object = zik.load(std::memory_order_acquire);
    if (object == nullptr || depth == 0) return;
    // The record keeps this thread's start time: that of the holder whose id `thread` now has.
    object->holder_identity.store(thread | (thread_identity() & ~uint64_t{0xFFFFFFFF}),
                                  std::memory_order_relaxed);
    uint32_t seen = object->holder.load(std::memory_order_relaxed);
    while (!object->holder.compare_exchange_weak(seen, thread | (seen & waiters_bit),
                                                 std::memory_order_relaxed)) {
    }
}

}  // namespace host_internal
#endif
