// The executive's task lock on Linux (platform/task_lock.h has the algorithm): its record in the
// device's object "/orvi.<system>.zik", and what the algorithm asks of the OS. Threads sleep on
// the record's words with futexes; whether a thread lives, and when it started, comes from
// /proc. This works wherever futexes and /proc do, also under user-mode emulators that lack the
// kernel's robust-list support (and the kernel's robust list of each thread is glibc's, for its
// own robust mutexes). Priorities are the kernel's scheduling policies: a waiter raises the
// holder's thread with sched_setscheduler on its id (real-time ranks need CAP_SYS_NICE or an
// RLIMIT_RTPRIO, which a thread that runs at such a rank has), and the holder sets itself back.
// Also the interrupt-context flag of each thread.
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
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
#include "platform/task_lock.h"

using namespace host_internal;

namespace {

constexpr uint32_t zik_magic = 0x4B495A4F;  // "OZIK"
constexpr uint32_t zik_version = 6;  // 6: the 64-bit word and the queue of waiters

using zik_object = task_lock::zik_head;

zik_object* zik = nullptr;

// Read on every allocation and release: the initial-exec model keeps them one instruction away
// even in the shared library (they take a few bytes of the static TLS reserve).
[[gnu::tls_model("initial-exec")]] thread_local uint32_t depth = 0;
[[gnu::tls_model("initial-exec")]] thread_local uint64_t own_identity = 0;
[[gnu::tls_model("initial-exec")]] thread_local bool in_interrupt = false;

// The kernel's facts about thread `id`, from /proc/<id>/task/<id>/stat (a path that works for
// every thread and that qemu's user mode passes to the host unchanged).
struct proc_facts {
    bool found;       // the thread exists, or its state could not be read
    bool ended;       // it only waits to be reaped
    uint32_t start;   // when it started, in clock ticks since boot; 0 when unknown
};

proc_facts read_thread(uint32_t id) {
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

// The child of a fork is another thread: it holds nothing and has an identity of its own.
void forget_thread_after_fork() {
    depth = 0;
    own_identity = 0;
}

bool fill_zik(void* memory, size_t, const void*) {
    task_lock::fill(static_cast<zik_object*>(memory), zik_magic, zik_version);
    return true;
}

}  // namespace

namespace task_lock_host {

uint32_t depth() { return ::depth; }

void set_depth(uint32_t value) { ::depth = value; }

// Kernel thread ids fit in 30 bits, and the lock word holds them as they are. The start time
// is read once per thread.
uint64_t this_thread() {
    if (own_identity == 0) {
        const uint32_t id = static_cast<uint32_t>(syscall(SYS_gettid));
        own_identity = id | uint64_t{read_thread(id).start} << 32;
    }
    return own_identity;
}

// A futex wake lets a waiter run within some 20 µs on a loaded machine, and the next in line is
// woken as a turn begins: turns of 20 µs hide that wake-up, keep one core working most of the
// time, and a waiter behind seven others waits some 0.2 ms (measured with 0 to 50 µs: shorter
// turns wait the same, since the wake-up is then the turn, and hand over less work per turn).
const uint32_t turn_us = 20;

uint32_t os_thread_id(uint32_t id) { return id; }

uint32_t lock_thread_id(uint32_t os_thread) { return os_thread; }

thread_facts look_at_thread(uint32_t id) {
    // A thread of another user (EPERM) is looked at like any other.
    if (kill(static_cast<pid_t>(id), 0) != 0 && errno == ESRCH) return {true, 0};
    const proc_facts facts = read_thread(id);
    return {!facts.found || facts.ended, facts.start};
}

bool sleep_on(task_lock::record* lock, uint32_t word, uint32_t expected) {
    const timespec timeout{0, long{task_lock::liveness_check_ms} * 1000 * 1000};
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(&task_lock::word_of(lock, word)),
                   FUTEX_WAIT, expected, &timeout, nullptr, 0) != 0 &&
           errno == ETIMEDOUT;
}

void wake(task_lock::record* lock, uint32_t word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&task_lock::word_of(lock, word)), FUTEX_WAKE,
            INT_MAX, nullptr, nullptr, 0);
}

uint32_t monotonic_us() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000000u +
                                 static_cast<uint64_t>(now.tv_nsec) / 1000u);
}

void pause_us(uint32_t us) {
    const timespec rest{0, static_cast<long>(us) * 1000};
    nanosleep(&rest, nullptr);
}

void yield() { sched_yield(); }

// A setting: the policy (its reset-on-fork flag in bit 7) plus 1 in the low byte, the static
// priority above it. A rank: the real-time priority, 0 for every other policy.
uint32_t rank_of(uint32_t setting) {
    const int policy = static_cast<int>(setting & 0x7F) - 1;
    return policy == SCHED_FIFO || policy == SCHED_RR ? setting >> 8 : 0;
}

bool read_scheduling(uint32_t id, uint32_t* setting, uint32_t* rank) {
    // The kernel's sched_attr, as far as a policy and a static priority go: one call for both.
    struct {
        uint32_t size;
        uint32_t policy;
        uint64_t flags;
        int32_t nice;
        uint32_t priority;
        uint64_t rest[6];
    } attr{};
    if (syscall(SYS_sched_getattr, static_cast<pid_t>(id), &attr, sizeof attr, 0) != 0) return false;
    const uint32_t reset = (attr.flags & 1u) != 0 ? 0x80 : 0;  // SCHED_FLAG_RESET_ON_FORK
    *setting = (attr.policy + 1) | reset | attr.priority << 8;
    *rank = rank_of(*setting);
    return true;
}

uint32_t this_thread_rank() {
    uint32_t setting = 0;
    uint32_t rank = 0;
    return read_scheduling(0, &setting, &rank) ? rank : 0;
}

bool raise_thread(uint32_t id, uint32_t rank) {
    const sched_param param{static_cast<int>(rank)};
    return sched_setscheduler(static_cast<pid_t>(id), SCHED_FIFO, &param) == 0;
}

void restore_thread(uint32_t id, uint32_t setting) {
    const int policy = static_cast<int>(setting & 0x7F) - 1;
    const sched_param param{static_cast<int>(setting >> 8)};
    sched_setscheduler(static_cast<pid_t>(id), policy | ((setting & 0x80) != 0 ? SCHED_RESET_ON_FORK : 0),
                       &param);
}

}  // namespace task_lock_host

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
    if (object == nullptr || !task_lock::made_here(object, zik_magic, zik_version)) {
        report_error("wce_orvi: the task lock of device '%s' was made by another build; "
                     "power-cycle it\n",
                     system);
        if (object != nullptr) munmap(object, sizeof(zik_object));
        return false;
    }
    zik = object;
    task_lock::attach(&object->lock);
    return true;
}

void detach_task_lock() {
    task_lock::detach();
    if (zik != nullptr) munmap(zik, sizeof(zik_object));
    zik = nullptr;
}

}  // namespace host_internal

uint32_t zik_is_in_irq_mode() { return in_interrupt ? 1 : 0; }

namespace host {

void set_irq_mode(bool in_interrupt_context) { in_interrupt = in_interrupt_context; }

}  // namespace host
