// The task lock's algorithm (platform/task_lock.h says how it works), the same on every host.
//
// Memory order. The word is taken with acquire and given back with release, so a holder sees
// everything the one before it wrote under the lock. Three places look at one word after writing
// another, and each side of them is sequentially consistent, since a store buffer would otherwise
// let both sides miss each other: a waiter says it sleeps and then reads the holder word, while a
// release stores the word and then reads whether the waiter sleeps; a waiter queues and then
// reads the word, while a release that freed the word looks at the queue again; a waiter writes
// its note that it raised the holder and then reads the word, while the holder takes the notes
// back before it stores the word, and the waiter undoes a note whose holder is gone.
#include "platform/task_lock.h"

#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

using task_lock::holder_mask;
using task_lock::record;
using task_lock::waiter_slot;
using task_lock::waiter_slots;

namespace {

constexpr uint64_t waiters_bit = 0x80000000u;
constexpr uint64_t handed_bit = 0x40000000u;  // handed over, not yet taken up by its thread
constexpr uint64_t flag_bits = waiters_bit | handed_bit;
static_assert((holder_mask & flag_bits) == 0);
// How long a holder may take the lock again, call after call, while others wait, is the host's
// (task_lock_host::turn_us: a call takes well under a microsecond, so a turn holds many, and each
// hand-over costs the next core the heaps' working set and its waiter a wake-up by the OS).
// How long a waiter looks at the word before it sleeps: a hand-over within a turn finds it awake.
uint32_t spin_us() { return task_lock_host::turn_us + 20; }
// How often a looking waiter yields, so that a holder of its priority on its core runs.
constexpr uint32_t spins_per_yield = 64;
constexpr uint32_t no_slot = ~0u;
// A waiter that found every slot taken polls this often, a liveness period being so many polls.
constexpr uint32_t poll_us = 200;
constexpr uint32_t polls_per_period = task_lock::liveness_check_ms * 1000 / poll_us;

std::atomic<record*> attached{nullptr};

uint64_t identity_of(uint64_t word) { return word & ~flag_bits; }
uint32_t thread_of(uint64_t word) { return static_cast<uint32_t>(word) & holder_mask; }
uint32_t stamp_of(uint64_t word) { return static_cast<uint32_t>(word >> 32); }

#if defined(ORVI_TEST_POINTS)
void test_step(task_lock::step at) {
    static const uint32_t armed = [] {
        const char* name = std::getenv("ORVI_TEST_LOCK_STOP");
        for (uint32_t step = 0; name != nullptr && step < std::size(task_lock::step_names); ++step) {
            if (std::strcmp(name, task_lock::step_names[step]) == 0) return step;
        }
        return no_slot;
    }();
    static std::atomic<bool> passed{false};
    if (static_cast<uint32_t>(at) == armed && !passed.exchange(true)) {
        task_lock_host::stop_this_thread();
    }
}
#else
void test_step(task_lock::step) {}
#endif

// True when the thread that `word` names has ended: no such thread, one that has ended, or one
// that started at another time, to which the OS gave the id after the named thread ended.
bool has_ended(uint64_t word) {
    const task_lock_host::thread_facts facts = task_lock_host::look_at_thread(thread_of(word));
    return facts.ended || (stamp_of(word) != 0 && facts.start != 0 && facts.start != stamp_of(word));
}

// The waiter the next release hands the lock to: of the highest rank, the earliest among equals;
// no_slot when nobody queues. `passed_over` is left out.
uint32_t best_waiter(const record* lock, uint32_t passed_over = no_slot) {
    uint32_t best = no_slot;
    uint32_t best_rank = 0;
    uint32_t best_ticket = 0;
    for (uint32_t index = 0; index < waiter_slots; ++index) {
        const waiter_slot& slot = lock->slots[index];
        if (index == passed_over || slot.identity.load(std::memory_order_seq_cst) == 0) continue;
        const uint32_t rank = slot.rank.load(std::memory_order_relaxed);
        const uint32_t ticket = slot.ticket.load(std::memory_order_relaxed);
        if (best == no_slot || rank > best_rank ||
            (rank == best_rank && static_cast<int32_t>(ticket - best_ticket) < 0)) {
            best = index;
            best_rank = rank;
            best_ticket = ticket;
        }
    }
    return best;
}

// Wakes the waiter of `index` if it sleeps or is about to; a waiter that looks is left alone.
void wake_waiter(record* lock, uint32_t index) {
    waiter_slot& slot = lock->slots[index];
    if (slot.asleep.load(std::memory_order_seq_cst) == 0 ||
        slot.asleep.exchange(0, std::memory_order_seq_cst) == 0) {
        return;
    }
    slot.wake_signal.fetch_add(1, std::memory_order_seq_cst);
    task_lock_host::wake(lock, index);
}

// Takes the note of `slot` back if it names `holder` (any holder when 0); true when it did, with
// the raised thread's own setting in `setting`.
bool take_note(record* lock, waiter_slot& slot, uint64_t holder, uint32_t* setting) {
    uint64_t note = slot.raised.load(std::memory_order_seq_cst);
    *setting = slot.raised_from.load(std::memory_order_relaxed);
    if (note == 0 || (holder != 0 && note != holder) ||
        !slot.raised.compare_exchange_strong(note, 0, std::memory_order_seq_cst)) {
        return false;
    }
    lock->notes.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

// Undoes the raise that the note of `slot` records, if the note is still there.
void settle_note(record* lock, waiter_slot& slot) {
    uint32_t setting = 0;
    const uint64_t note = slot.raised.load(std::memory_order_relaxed);
    if (take_note(lock, slot, 0, &setting)) task_lock_host::restore_thread(thread_of(note), setting);
}

// Empties the slot of `identity`: the lock's holder does, for itself or a waiter that will never
// take the lock up; and a release that found that waiter dead. A compare-and-swap, so that a slot
// claimed again meanwhile stays its new waiter's.
void empty_slot(record* lock, uint64_t identity) {
    for (waiter_slot& slot : lock->slots) {
        if (slot.identity.load(std::memory_order_relaxed) != identity) continue;
        settle_note(lock, slot);
        uint64_t expected = identity;
        slot.identity.compare_exchange_strong(expected, 0, std::memory_order_seq_cst);
        return;
    }
}

uint32_t claim_slot(record* lock, uint64_t self, uint32_t rank) {
    for (uint32_t index = 0; index < waiter_slots; ++index) {
        waiter_slot& slot = lock->slots[index];
        uint64_t empty = 0;
        if (slot.identity.load(std::memory_order_relaxed) != 0 ||
            !slot.identity.compare_exchange_strong(empty, self, std::memory_order_seq_cst)) {
            continue;
        }
        slot.rank.store(rank, std::memory_order_relaxed);
        slot.ticket.store(lock->next_ticket.fetch_add(1, std::memory_order_relaxed),
                          std::memory_order_relaxed);
        return index;
    }
    return no_slot;
}

// A waiter of a higher rank than the thread that `seen` names raises that thread to its own rank,
// and notes what the thread's setting was. A note whose thread no longer holds is undone first.
void raise_holder(record* lock, waiter_slot& slot, uint32_t rank, uint64_t seen) {
    const uint64_t holder = identity_of(seen);
    const uint64_t note = slot.raised.load(std::memory_order_relaxed);
    if (note == holder) return;
    if (note != 0) settle_note(lock, slot);
    uint32_t setting = 0;
    uint32_t holder_rank = 0;
    if (rank == 0 || !task_lock_host::read_scheduling(thread_of(holder), &setting, &holder_rank) ||
        holder_rank >= rank) {
        return;
    }
    slot.raised_from.store(setting, std::memory_order_relaxed);
    lock->notes.fetch_add(1, std::memory_order_relaxed);
    slot.raised.store(holder, std::memory_order_seq_cst);
    // The holder takes the notes back before it gives the word away: a note it did not see finds
    // the word changed here, and is undone.
    if (identity_of(lock->holder.load(std::memory_order_seq_cst)) == holder) {
        task_lock_host::raise_thread(thread_of(holder), rank);
    }
    if (identity_of(lock->holder.load(std::memory_order_seq_cst)) != holder) settle_note(lock, slot);
}

// Looks at the word for up to spin_us() while it holds `seen`, saying so in its slot; returns
// what the word holds then.
uint64_t look_while(record* lock, waiter_slot& slot, uint64_t seen) {
    const uint32_t began = task_lock_host::monotonic_us();
    slot.looking.store(1, std::memory_order_relaxed);
    test_step(task_lock::step::looking);
    uint64_t now = seen;
    for (uint32_t spin = 1; now == seen; ++spin) {
        now = lock->holder.load(std::memory_order_acquire);
        if (spin % spins_per_yield == 0) {
            if (task_lock_host::monotonic_us() - began >= spin_us()) break;
            task_lock_host::yield();
        }
    }
    slot.looking.store(0, std::memory_order_relaxed);
    return now;
}

// Sleeps on the waiter's slot while the word holds `seen`. True when it slept a whole period.
bool sleep_in(record* lock, uint32_t index, uint64_t seen) {
    waiter_slot& slot = lock->slots[index];
    // Read before the waiter says it sleeps: a wake after that changes it, and the host's sleep
    // returns at once.
    const uint32_t signal = slot.wake_signal.load(std::memory_order_seq_cst);
    // No longer the woken waiter of the turn: the next release wakes it again (give_contended).
    lock->woken_turn.store(~0u, std::memory_order_seq_cst);
    slot.asleep.store(1, std::memory_order_seq_cst);
    bool timed_out = false;
    if (lock->holder.load(std::memory_order_seq_cst) == seen) {
        timed_out = task_lock_host::sleep_on(lock, index, signal);
    }
    slot.asleep.store(0, std::memory_order_seq_cst);
    return timed_out;
}

enum class take_over { none, from_waiter, from_holder };

// The word named the same thread for a whole liveness period: takes the lock if it was handed
// to a waiter that has not taken it up (dead, stopped or not yet run: nothing ran under it), or
// if its holder has ended. A live holder, running or not, keeps it.
take_over take_over_if_stuck(record* lock, uint64_t seen, uint64_t self) {
    const bool handed = (seen & handed_bit) != 0;
    if (!handed && !has_ended(seen)) return take_over::none;
    test_step(task_lock::step::taking_over);
    // The whole word as one value: whoever took the lock since the look, with whatever id, fails
    // this.
    if (!lock->holder.compare_exchange_strong(seen, self | waiters_bit, std::memory_order_acquire)) {
        return take_over::none;
    }
    if (handed) empty_slot(lock, identity_of(seen));
    return handed ? take_over::from_waiter : take_over::from_holder;
}

// Waits for the lock in a slot of the queue. Returns true when it was taken over from a holder
// that had died.
[[gnu::noinline]] bool take_contended(record* lock, uint64_t self) {
    std::atomic<uint64_t>& holder = lock->holder;
    uint32_t rank = 0;  // asked of the OS once this thread queues
    uint32_t slot = no_slot;
    uint32_t polls = 0;
    bool recovered = false;
    uint64_t seen = holder.load(std::memory_order_acquire);
    for (;;) {
        if (identity_of(seen) == 0) {
            // Free: others may queue, so the bit stays; and the next waiter is not yet woken.
            if (holder.compare_exchange_weak(seen, self | (seen & waiters_bit),
                                             std::memory_order_acquire)) {
                lock->woken_turn.store(~0u, std::memory_order_relaxed);
                break;
            }
            continue;
        }
        if ((seen & handed_bit) != 0 && identity_of(seen) == self) {
            if (holder.compare_exchange_weak(seen, seen & ~handed_bit, std::memory_order_acquire)) {
                lock->turn_began_us.store(task_lock_host::monotonic_us(), std::memory_order_relaxed);
                break;
            }
            continue;
        }
        // Queued, unless a waiter that found the lock handed to this thread and not taken up
        // took it and the place with it.
        if (slot == no_slot || lock->slots[slot].identity.load(std::memory_order_relaxed) != self) {
            if (slot == no_slot) rank = task_lock_host::this_thread_rank();
            slot = claim_slot(lock, self, rank);
        }
        if ((seen & waiters_bit) == 0) {
            if (!holder.compare_exchange_weak(seen, seen | waiters_bit, std::memory_order_seq_cst)) {
                continue;
            }
            seen |= waiters_bit;
        }
        if (slot != no_slot) raise_holder(lock, lock->slots[slot], rank, seen);
        // Only the waiter the next hand-over goes to looks; the others sleep at once, and leave
        // the word's cache line to the holder.
        uint64_t now =
            slot != no_slot && best_waiter(lock) == slot ? look_while(lock, lock->slots[slot], seen) : seen;
        bool timed_out = false;
        if (now == seen) {
            if (slot != no_slot) {
                timed_out = sleep_in(lock, slot, seen);
            } else {
                task_lock_host::pause_us(poll_us);
                timed_out = ++polls % polls_per_period == 0;
            }
            now = holder.load(std::memory_order_acquire);
        }
        if (timed_out && now == seen) {
            const take_over taken = take_over_if_stuck(lock, seen, self);
            if (taken != take_over::none) {
                lock->turn_began_us.store(task_lock_host::monotonic_us(), std::memory_order_relaxed);
                recovered = taken == take_over::from_holder;
                break;
            }
        }
        seen = now;
    }
    if (slot != no_slot) empty_slot(lock, self);
    return recovered;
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
    const uint64_t self = task_lock_host::this_thread();
    uint64_t expected = 0;
    if (lock->holder.compare_exchange_strong(expected, self, std::memory_order_acquire)) {
        task_lock_host::set_depth(1);
        return;
    }
    const bool taken_over = take_contended(lock, self);
    task_lock_host::set_depth(1);
    if (taken_over) {
        // What the dead holder left half done in the heaps, the library repairs or the heap
        // check names; the lock itself is sound again.
        lock->recovered.store(1, std::memory_order_relaxed);
        os_debug_print(task_lock_recovered_line);
    }
}

// A release that found the waiters bit: hands the lock to the best waiter once the turn is over
// or a waiter raised this thread, else frees it for this thread's next call; then goes back to
// its own scheduling.
[[gnu::noinline]] void give_contended(record* lock, uint64_t self) {
    // Within a turn whose next waiter was already woken, and with nobody's raise to take back,
    // the lock is given back free, and nothing else is looked at: that waiter runs and looks, or
    // takes the free lock, and the first release after the turn hands over.
    const uint32_t turn_began = lock->turn_began_us.load(std::memory_order_relaxed);
    if (task_lock_host::monotonic_us() - turn_began < task_lock_host::turn_us &&
        lock->woken_turn.load(std::memory_order_relaxed) == turn_began &&
        lock->notes.load(std::memory_order_seq_cst) == 0) {
        lock->holder.store(waiters_bit, std::memory_order_seq_cst);
        // A woken waiter that goes back to sleep says so in woken_turn and then reads the word;
        // this stored the word and reads woken_turn again, so one of the two sees the other.
        if (lock->woken_turn.load(std::memory_order_seq_cst) == turn_began) return;
        const uint32_t next = best_waiter(lock);
        if (next != no_slot) wake_waiter(lock, next);
        return;
    }
    // The notes of the waiters that raised this thread are taken back while it still holds the
    // lock, when no waiter leaves its slot; it sets itself to the lowest of them at the end.
    // A note stored after the look at the count finds the word changed, or this thread holding
    // again, in its waiter's look after the raise (raise_holder).
    uint32_t own_setting = 0;
    for (uint32_t index = 0; index < waiter_slots && lock->notes.load(std::memory_order_seq_cst) != 0;
         ++index) {
        uint32_t setting = 0;
        if (take_note(lock, lock->slots[index], self, &setting) &&
            (own_setting == 0 ||
             task_lock_host::rank_of(setting) < task_lock_host::rank_of(own_setting))) {
            own_setting = setting;
        }
    }
    const uint32_t next = best_waiter(lock);
    test_step(task_lock::step::releasing);
    const uint32_t turn = task_lock_host::monotonic_us() - turn_began;
    // Handed over only to a waiter that runs and looks: the lock never waits out a wake-up. One
    // asleep is woken below, and is handed the lock at a release once it looks.
    if (next != no_slot && (own_setting != 0 || turn >= task_lock_host::turn_us) &&
        lock->slots[next].looking.load(std::memory_order_relaxed) != 0) {
        const uint64_t identity = lock->slots[next].identity.load(std::memory_order_relaxed);
        lock->holder.store(identity | handed_bit | waiters_bit, std::memory_order_seq_cst);
        wake_waiter(lock, next);
        // The one after it is woken now, not at the end of the new turn, so that it looks when
        // that turn ends: each hand-over then costs a turn, not a turn and an OS wake-up. Only a
        // wake: whoever it finds in that slot looks at the word again and sleeps if it must.
        const uint32_t after = best_waiter(lock, next);
        if (after != no_slot) wake_waiter(lock, after);
    } else {
        lock->holder.store(next != no_slot ? waiters_bit : 0, std::memory_order_seq_cst);
        // A waiter that queued after the look above reads the word after it queued; this looks
        // at the queue after it stored the word. A waiter found asleep is woken, so that someone
        // takes the lock if this thread does not come back for it.
        const uint32_t late = next != no_slot ? next : best_waiter(lock);
        if (late != no_slot) {
            // Woken in this turn, a look's time ago, and still not looking: stopped, or starved
            // of a processor. The next in line is woken too, so that such a waiter keeps nobody
            // from the lock.
            const waiter_slot& slot = lock->slots[late];
            const bool stuck = lock->woken_turn.load(std::memory_order_relaxed) == turn_began &&
                               turn >= task_lock_host::turn_us + spin_us() &&
                               slot.asleep.load(std::memory_order_seq_cst) == 0 &&
                               slot.looking.load(std::memory_order_relaxed) == 0;
            // One that has died leaves its slot to the queue (this thread still holds the lock).
            const uint64_t identity = slot.identity.load(std::memory_order_relaxed);
            if (stuck && has_ended(identity)) empty_slot(lock, identity);
            wake_waiter(lock, late);
            lock->woken_turn.store(turn_began, std::memory_order_relaxed);
            const uint32_t second = stuck ? best_waiter(lock, late) : no_slot;
            if (second != no_slot) wake_waiter(lock, second);
        }
    }
    if (own_setting != 0) task_lock_host::restore_thread(0, own_setting);
}

// The outermost level: gives the lock word back, through give_contended if anybody waits.
[[gnu::noinline]] void give_outermost() {
    task_lock_host::set_depth(0);
    record* lock = attached.load(std::memory_order_acquire);
    if (lock == nullptr) return;
    const uint64_t self = task_lock_host::this_thread();
    uint64_t expected = self;
    if (lock->holder.compare_exchange_strong(expected, 0, std::memory_order_release)) return;
    give_contended(lock, self);
}

}  // namespace

namespace task_lock {

void fill(record* lock) {
    lock->holder.store(0, std::memory_order_relaxed);
    lock->next_ticket.store(0, std::memory_order_relaxed);
    lock->turn_began_us.store(0, std::memory_order_relaxed);
    lock->recovered.store(0, std::memory_order_relaxed);
    lock->notes.store(0, std::memory_order_relaxed);
    lock->woken_turn.store(~0u, std::memory_order_relaxed);
    lock->reserved = 0;
    for (waiter_slot& slot : lock->slots) {
        slot.identity.store(0, std::memory_order_relaxed);
        slot.raised.store(0, std::memory_order_relaxed);
        slot.rank.store(0, std::memory_order_relaxed);
        slot.ticket.store(0, std::memory_order_relaxed);
        slot.wake_signal.store(0, std::memory_order_relaxed);
        slot.asleep.store(0, std::memory_order_relaxed);
        slot.raised_from.store(0, std::memory_order_relaxed);
        slot.looking.store(0, std::memory_order_relaxed);
    }
}

void fill(zik_head* head, uint32_t magic, uint32_t version) {
    head->magic = magic;
    head->version = version;
    head->lock_size = sizeof head->lock.holder;
    head->reserved = 0;
    fill(&head->lock);
}

bool made_here(const zik_head* head, uint32_t magic, uint32_t version) {
    return head->magic == magic && head->version == version &&
           head->lock_size == sizeof head->lock.holder;
}

void attach(record* lock) { attached.store(lock, std::memory_order_release); }

void detach() { attached.store(nullptr, std::memory_order_release); }

#if defined(ORVI_TEST_POINTS)
void pass_to(uint32_t os_thread) {
    record* lock = attached.load(std::memory_order_acquire);
    if (lock == nullptr || task_lock_host::depth() == 0) return;
    const uint64_t named = (task_lock_host::lock_thread_id(os_thread) & holder_mask) |
                           (task_lock_host::this_thread() & ~uint64_t{0xFFFFFFFF});
    uint64_t seen = lock->holder.load(std::memory_order_relaxed);
    while (!lock->holder.compare_exchange_weak(seen, named | (seen & flag_bits),
                                               std::memory_order_relaxed)) {
    }
}
#endif

word_state state() {
    const record* lock = attached.load(std::memory_order_acquire);
    if (lock == nullptr) return {};
    const uint64_t holder = lock->holder.load(std::memory_order_relaxed);
    const uint32_t next = best_waiter(lock);
    uint32_t queued = 0;
    for (const waiter_slot& slot : lock->slots) {
        if (slot.identity.load(std::memory_order_relaxed) != 0) ++queued;
    }
    return {thread_of(holder), (holder & handed_bit) != 0, (holder & waiters_bit) != 0,
            next == no_slot ? 0 : thread_of(lock->slots[next].identity.load(std::memory_order_relaxed)),
            queued};
}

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
    if (task_lock_host::depth() != 1 || lock == nullptr ||
        lock->recovered.load(std::memory_order_relaxed) == 0) {
        return 0;
    }
    return lock->recovered.exchange(0, std::memory_order_relaxed);
}
