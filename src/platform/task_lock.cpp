// The task lock's algorithm (platform/task_lock.h says how it works), the same on every host.
#include "platform/task_lock.h"

#include "platform/platform.h"

using task_lock::holder_mask;
using task_lock::record;
using task_lock::word;

namespace {

constexpr uint32_t waiters_bit = 0x80000000u;
constexpr uint32_t handed_bit = 0x40000000u;  // handed over, not yet taken up by its thread
constexpr uint32_t asleep_bit = 0x80000000u;  // in handoff_to: the asking waiter sleeps
static_assert((holder_mask & (waiters_bit | handed_bit)) == 0);
// How long a thread may keep the lock, call after call, while others wait. Measured with eight
// processes churning on one device of a 15-core host: turns of 0.2 ms keep about half the
// throughput of one process, 1 ms about two thirds; a waiter then waits up to about a turn for
// each process ahead of it (some 10 ms with eight).
constexpr uint32_t turn_length_us = 1000;
// How often a waiter that asked to be handed the lock looks before it sleeps.
constexpr int handoff_spins = 4096;
constexpr uint32_t wake_everyone = 0x7FFFFFFFu;

std::atomic<record*> attached{nullptr};

uint32_t identity_thread(uint64_t identity) { return static_cast<uint32_t>(identity); }
uint32_t identity_start(uint64_t identity) { return static_cast<uint32_t>(identity >> 32); }

// True when the thread that the holder word names as `id`, whose identity is `recorded` (when
// known), has ended: no such thread, one that has ended, or one that started at another time,
// to which the OS gave the id after the holder's thread ended.
bool holder_has_ended(uint32_t id, uint64_t recorded) {
    const task_lock_host::thread_facts facts = task_lock_host::look_at_thread(id);
    if (facts.ended) return true;
    return identity_thread(recorded) == id && identity_start(recorded) != 0 && facts.start != 0 &&
           identity_start(recorded) != facts.start;
}

// A waiter that now has the lock: its turn begins, and the next release may wake another.
void begin_turn(record* lock, uint32_t self, bool asked) {
    lock->holder_identity.store(task_lock_host::this_thread(), std::memory_order_relaxed);
    if (asked) {
        // Still pending when the lock came another way. A request already granted is gone, and
        // the word may by now hold the next waiter's: that one stays.
        uint32_t request = self;
        lock->handoff_to.compare_exchange_strong(request, 0, std::memory_order_relaxed);
    }
    lock->wake_pending.store(0, std::memory_order_relaxed);
    lock->turn_began_us.store(task_lock_host::monotonic_us(), std::memory_order_relaxed);
}

enum class take_over { none, from_waiter, from_holder };

// Takes the lock over from `seen` if the thread it names has ended. A lock that was handed to a
// waiter which never took it up held nobody who could have left anything half done.
take_over take_over_if_dead(record* lock, uint32_t seen, uint32_t self) {
    const uint32_t id = seen & holder_mask;
    // Acquired, so that the identity read next is at least as new as the word.
    if (id == 0 || lock->holder.load(std::memory_order_acquire) != seen ||
        !holder_has_ended(id, lock->holder_identity.load(std::memory_order_relaxed))) {
        return take_over::none;
    }
    if (!lock->holder.compare_exchange_strong(seen, self | waiters_bit,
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
bool wait_for_handoff(record* lock, uint32_t self, uint32_t& seen, bool& timed_out) {
    std::atomic<uint32_t>& holder = lock->holder;
    for (int spin = 0; spin < handoff_spins; ++spin) {
        seen = holder.load(std::memory_order_acquire);
        if ((seen & holder_mask) == self) return true;
    }
    timed_out = false;
    uint32_t request = self;
    if (lock->handoff_to.compare_exchange_strong(request, self | asleep_bit,
                                                 std::memory_order_relaxed)) {
        timed_out = task_lock_host::sleep_on(lock, word::handoff, self | asleep_bit);
        request = self | asleep_bit;
        lock->handoff_to.compare_exchange_strong(request, self, std::memory_order_relaxed);
    }
    seen = holder.load(std::memory_order_acquire);
    return (seen & holder_mask) == self;
}

// Waits for the lock. Returns true when it was taken over from a holder that had died.
[[gnu::noinline]] bool take_contended(record* lock, uint32_t self) {
    std::atomic<uint32_t>& holder = lock->holder;
    bool asked = false;
    for (;;) {
        uint32_t seen = holder.load(std::memory_order_relaxed);
        if (seen == 0) {
            // Others may be waiting too: keep the bit, so that the release wakes one of them.
            if (holder.compare_exchange_weak(seen, self | waiters_bit, std::memory_order_acquire)) {
                begin_turn(lock, self, asked);
                return false;
            }
            continue;
        }
        if (asked) {
            bool timed_out = false;
            if (wait_for_handoff(lock, self, seen, timed_out) && take_up(holder, seen, self)) {
                begin_turn(lock, self, asked);
                return false;
            }
            if (timed_out) {
                const take_over taken = take_over_if_dead(lock, seen, self);
                if (taken != take_over::none) {
                    begin_turn(lock, self, asked);
                    return taken == take_over::from_holder;
                }
            }
            continue;
        }
        if ((seen & waiters_bit) == 0 &&
            !holder.compare_exchange_weak(seen, seen | waiters_bit, std::memory_order_relaxed)) {
            continue;
        }
        const bool timed_out = task_lock_host::sleep_on(lock, word::holder, seen | waiters_bit);
        // Woken or timed out: wait out the turn in progress, then ask for the lock, unless
        // another waiter asked first.
        const uint32_t turn_age =
            task_lock_host::monotonic_us() - lock->turn_began_us.load(std::memory_order_relaxed);
        if (turn_age < turn_length_us) task_lock_host::pause_us(turn_length_us - turn_age);
        uint32_t none = 0;
        asked = lock->handoff_to.compare_exchange_strong(none, self, std::memory_order_relaxed);
        if (asked) {
            lock->asker_identity.store(task_lock_host::this_thread(), std::memory_order_relaxed);
        }
        const uint32_t now = holder.load(std::memory_order_relaxed);
        if (timed_out && now == (seen | waiters_bit)) {
            const take_over taken = take_over_if_dead(lock, now, self);
            if (taken != take_over::none) {
                begin_turn(lock, self, asked);
                return taken == take_over::from_holder;
            }
        }
    }
}

// The outermost level: takes the lock word. Kept out of line, so that the nested levels, which
// only count, save no registers.
[[gnu::noinline]] void take_outermost() {
    record* lock = attached.load(std::memory_order_acquire);
    if (lock == nullptr) {
        // Not attached to any device: there is nobody to exclude.
        task_lock_host::set_depth(1);
        return;
    }
    const uint64_t identity = task_lock_host::this_thread();
    const uint32_t self = identity_thread(identity);
    uint32_t expected = 0;
    if (lock->holder.compare_exchange_strong(expected, self, std::memory_order_acquire)) {
        lock->holder_identity.store(identity, std::memory_order_relaxed);
        task_lock_host::set_depth(1);
        return;
    }
    const bool taken_over = take_contended(lock, self);
    task_lock_host::set_depth(1);
    if (taken_over) {
        // What the dead holder left half done in the heaps, the library repairs or the heap
        // check names; the lock itself is sound again.
        lock->recovered = 1;
        os_debug_print(task_lock_recovered_line);
    }
}

// The outermost level: hands the lock to the waiter that asked for it, or gives the lock word
// back and wakes a waiter if there is one and none woken is on its way.
[[gnu::noinline]] void give_outermost() {
    task_lock_host::set_depth(0);
    record* lock = attached.load(std::memory_order_acquire);
    if (lock == nullptr) return;
    if (lock->handoff_to.load(std::memory_order_relaxed) != 0) {
        const uint32_t request = lock->handoff_to.exchange(0, std::memory_order_relaxed);
        if (request != 0) {
            const uint32_t next = request & holder_mask;
            // Its identity, when it recorded it in time; a record left by another asker is not
            // its own.
            const uint64_t asker = lock->asker_identity.exchange(0, std::memory_order_relaxed);
            lock->holder_identity.store(identity_thread(asker) == next ? asker : 0,
                                        std::memory_order_relaxed);
            // The others still sleep: keep the bit, so that the next holder's release wakes one.
            lock->holder.store(next | handed_bit | waiters_bit, std::memory_order_release);
            // A waiter that asked before may still sleep on the word too: wake both, each looks.
            if ((request & asleep_bit) != 0) task_lock_host::wake(lock, word::handoff, wake_everyone);
            return;
        }
    }
    lock->holder_identity.store(0, std::memory_order_relaxed);
    if ((lock->holder.exchange(0, std::memory_order_release) & waiters_bit) != 0 &&
        lock->wake_pending.exchange(1, std::memory_order_relaxed) == 0 &&
        task_lock_host::wake(lock, word::holder, 1) == 0) {
        // Nobody slept yet, so nobody is on the way: the next release must wake again.
        lock->wake_pending.store(0, std::memory_order_relaxed);
    }
}

}  // namespace

namespace task_lock {

void fill(record* lock) {
    lock->holder.store(0, std::memory_order_relaxed);
    lock->handoff_to.store(0, std::memory_order_relaxed);
    lock->wake_pending.store(0, std::memory_order_relaxed);
    lock->turn_began_us.store(0, std::memory_order_relaxed);
    lock->holder_identity.store(0, std::memory_order_relaxed);
    lock->asker_identity.store(0, std::memory_order_relaxed);
    lock->recovered = 0;
    lock->reserved = 0;
}

void attach(record* lock) { attached.store(lock, std::memory_order_release); }

void detach() { attached.store(nullptr, std::memory_order_release); }

#if defined(ORVI_TEST_POINTS)
void pass_to(uint32_t os_thread) {
    record* lock = attached.load(std::memory_order_acquire);
    if (lock == nullptr || task_lock_host::depth() == 0) return;
    const uint32_t thread = task_lock_host::lock_thread_id(os_thread) & holder_mask;
    // The record keeps this thread's start time: that of the holder whose id `thread` now has.
    lock->holder_identity.store(thread | (task_lock_host::this_thread() & ~uint64_t{0xFFFFFFFF}),
                                std::memory_order_relaxed);
    uint32_t seen = lock->holder.load(std::memory_order_relaxed);
    while (!lock->holder.compare_exchange_weak(seen, thread | (seen & waiters_bit),
                                               std::memory_order_relaxed)) {
    }
}
#endif

}  // namespace task_lock

// A thread that holds the lock only counts the nesting; both stay small enough to be inlined
// into the library's allocation paths.
void zik_task_lock() {
    const uint32_t depth = task_lock_host::depth();
    if (depth != 0) {
        task_lock_host::set_depth(depth + 1);
        return;
    }
    take_outermost();
}

void zik_task_free() {
    const uint32_t depth = task_lock_host::depth();
    if (depth > 1) {
        task_lock_host::set_depth(depth - 1);
        return;
    }
    if (depth == 0) {
        os_debug_print(u"[ORVI_DEBUG] task lock released by a thread that does not hold it\r\n");
        return;
    }
    give_outermost();
}

uint32_t zik_task_lock_recovered() {
    // Kept in the lock's record, not per thread: a holder that only looks (the heap check)
    // leaves the repair to the next operation of the library, in whichever process it runs.
    record* lock = attached.load(std::memory_order_acquire);
    if (task_lock_host::depth() != 1 || lock == nullptr || lock->recovered == 0) return 0;
    lock->recovered = 0;
    return 1;
}

namespace task_lock {

word_state state() {
    const record* lock = attached.load(std::memory_order_acquire);
    if (lock == nullptr) return {};
    const uint32_t holder = lock->holder.load(std::memory_order_relaxed);
    return {holder & holder_mask, (holder & handed_bit) != 0, (holder & waiters_bit) != 0,
            lock->handoff_to.load(std::memory_order_relaxed) & holder_mask};
}

}  // namespace task_lock
