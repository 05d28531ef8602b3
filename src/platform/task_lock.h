// The executive's task lock, one algorithm for every host: a process-shared, recursive, robust
// lock whose record lies in the device's object "zik". Each host keeps the record in that object
// behind a header of its own and supplies the few things only its OS can do (task_lock_host
// below): put a thread to sleep on a word of the record and wake it, say whether a thread still
// lives and when it started, and keep a thread's nesting depth.
//
// The lock is one word holding the id of its holder's thread (and a bit that says somebody
// waits). Nesting is counted per thread, so only the outermost level touches the word: one
// compare-and-swap to take it, one exchange to give it back, and beside it the holder's
// identity: its thread id and the time its thread started. The OS is asked nothing on that path.
// A waiter that has waited a while asks the OS whether the holder still lives; a holder that
// died (its process was killed, or its thread ended) is found that way, and the waiter takes the
// lock over and says so. The start time tells a dead holder from a thread that was given its id
// later, so a reused id does not keep the lock taken. A holder that lives but does not run
// (stopped, suspended, in a debugger) is never taken over.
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
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace task_lock {

// Thread ids as the lock word holds them fit in 30 bits; the host says how its OS's ids map.
inline constexpr uint32_t holder_mask = 0x3FFFFFFFu;

// How long a waiter sleeps before it asks whether the holder is still alive.
inline constexpr uint32_t liveness_check_ms = 20;

// The shared record, the same on every host. Identities (see task_lock_host::this_thread): of
// the thread the holder word names, 0 while unknown (between a take and its record, or with the
// lock free); of the waiter that asked, which a release that hands the lock over copies to the
// holder's.
struct record {
    std::atomic<uint32_t> holder;         // 0 when free, else holder's thread id | flag bits
    std::atomic<uint32_t> handoff_to;     // waiter the next release hands the lock to | asleep bit
    std::atomic<uint32_t> wake_pending;   // 1 from a release's wake until a waiter takes the lock
    std::atomic<uint32_t> turn_began_us;  // when the current turn began (the host's clock)
    std::atomic<uint64_t> holder_identity;
    std::atomic<uint64_t> asker_identity;
    uint32_t recovered;  // 1 from a recovery until the library asks (zik_task_lock_recovered)
    uint32_t reserved;
};
// Shared between processes: every operation on it must be the processor's own, never a lock of
// one process's run time.
static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(std::atomic<uint64_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<uint32_t>) == 4);
static_assert(sizeof(std::atomic<uint64_t>) == 8);
static_assert(offsetof(record, holder_identity) == 16);
static_assert(offsetof(record, recovered) == 32);
static_assert(sizeof(record) == 40);

// The two words a thread sleeps on.
enum class word : uint32_t { holder, handoff };
inline constexpr uint32_t word_count = 2;

inline std::atomic<uint32_t>& word_of(record* lock, word which) {
    return which == word::holder ? lock->holder : lock->handoff_to;
}

// A new record: free, nobody waits.
void fill(record* lock);

// The record of the device now attached, or null (then the lock excludes nobody).
void attach(record* lock);
void detach();

// The lock as it stands, for the hosts' controls (platform/host.h), with ids as the word holds
// them: the thread the word names (0 when free), whether a release handed it to that thread which
// has not yet taken it up, whether others wait, and the waiter that asked to be handed it next.
struct word_state {
    uint32_t thread = 0;
    bool handed = false;
    bool waited_for = false;
    uint32_t next = 0;
};
word_state state();

#if defined(ORVI_TEST_POINTS)
// Makes the lock that this thread holds look as if the OS had given this thread's id to thread
// `os_thread` once this thread ended: the word names `os_thread`, the holder's record keeps this
// thread's start time.
void pass_to(uint32_t os_thread);
#endif

}  // namespace task_lock

// What each host supplies (platform/<host>/host_lock.cpp).
namespace task_lock_host {

// Nesting depth of the calling thread (0 when it does not hold the lock). On every allocation
// and release: kept where the thread reaches it in an instruction or two.
uint32_t depth();
void set_depth(uint32_t depth);

// The calling thread's identity: its id as the lock word holds it (nonzero, within holder_mask)
// in the low half, a stamp of the time it started in the high half (0 when unknown).
uint64_t this_thread();

// The OS's facts about the thread whose id the lock word holds as `id`.
struct thread_facts {
    bool ended;      // no such thread, or one that has ended
    uint32_t start;  // its start stamp, as this_thread gives it; 0 when unknown
};
thread_facts look_at_thread(uint32_t id);

// The OS's id of the thread that the lock word holds as `id`.
uint32_t os_thread_id(uint32_t id);
uint32_t lock_thread_id(uint32_t os_thread);

// Sleeps while `which` of `lock` holds `expected`, at most liveness_check_ms; may return early
// for no reason. True when it slept the whole period.
bool sleep_on(task_lock::record* lock, task_lock::word which, uint32_t expected);

// Wakes up to `threads` threads asleep on `which`; returns how many it woke. With none asleep,
// it asks the OS nothing.
uint32_t wake(task_lock::record* lock, task_lock::word which, uint32_t threads);

// A monotonic clock in microseconds (wraps), and a pause of about `us` microseconds.
uint32_t monotonic_us();
void pause_us(uint32_t us);

}  // namespace task_lock_host
