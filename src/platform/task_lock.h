// The executive's task lock, one algorithm for every host: a process-shared, recursive, robust
// lock whose record lies in the device's object "zik". Each host keeps the record in that object
// behind a header of its own and supplies the few things only its OS can do (task_lock_host
// below): put a thread to sleep on a word of the record and wake it, say whether a thread still
// lives and when it started, read and set a thread's scheduling priority, and keep a thread's
// nesting depth.
//
// The lock is one 64-bit word naming its holder's thread as a whole identity: the thread's id
// and the time its thread started, with two flag bits (somebody waits; handed over, not yet
// taken up). Nesting is counted per thread, so only the outermost level touches the word: one
// compare-and-swap to take it, one to give it back. The OS is asked nothing on that path.
// Every comparison of the word compares the id and the start time as one value, so a thread
// the OS gave a dead holder's id later is never taken for that holder: it neither takes up a
// lock handed to the dead one, nor finds the lock already its own, and a take-over that found
// the holder dead fails if anybody took the lock over meanwhile, whatever id that one has.
//
// Waiters queue in a table of waiter_slots slots in the record, each with the waiter's identity,
// its scheduling rank and the ticket it drew on arrival. A release with waiters hands the lock
// to the waiter of the highest rank, the one that came first among equals, once that waiter runs
// and looks at the word: one asleep is woken (each waiter sleeps on a word of its own slot, so a
// release wakes at most the one it chose), and the lock is given back free meanwhile, so that it
// never stands idle while a waiter wakes up. A holder may take the lock again at once while a
// turn of turn_us lasts (the heaps it works on stay in its core's cache); a release after that,
// or one that a waiter of higher rank raised, hands the lock over. So between two hand-overs there is at most turn_us and one
// critical section, and a waiter with k waiters ranked before it waits at most about (k + 1)
// times that (docs/architecture.md has the whole bound).
//
// Priority inheritance: a waiter of a higher rank than the holder raises the holder's thread to
// its own rank and writes in its slot what the holder's setting was; the holder, at its outermost
// release, after the hand-over, takes those notes back and sets itself to the lowest of them.
//
// Liveness: a waiter that slept a whole liveness period without the word changing asks the OS
// whether the thread the word names still lives. A holder that died (its process was killed, or
// its thread ended) is taken over, and the taker says so; a lock handed to a waiter that died,
// or that did not take it up within the period (stopped, suspended), is taken without a word,
// since nothing ran under it. A holder that lives but does not run is never taken over. Slots
// are emptied by the thread that holds the lock (its own on taking it, and the slot of a waiter
// whose handed lock it took), and by a release that found a waiter dead that never looked.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace task_lock {

// Thread ids as the lock word holds them fit in 30 bits; the host says how its OS's ids map.
inline constexpr uint32_t holder_mask = 0x3FFFFFFFu;

// How long a waiter sleeps before it asks whether the holder is still alive.
inline constexpr uint32_t liveness_check_ms = 20;

// How many waiters queue in the record; a waiter that finds every slot taken polls.
inline constexpr uint32_t waiter_slots = 16;

// A waiter's place in the queue. Only its waiter writes it, but for `raised`, which the holder
// it names takes back, and for the emptying by the lock's holder.
struct waiter_slot {
    std::atomic<uint64_t> identity;     // 0 when empty, else the waiter's identity
    std::atomic<uint64_t> raised;       // identity of the holder this waiter raised, or 0
    std::atomic<uint32_t> rank;         // the waiter's scheduling rank (task_lock_host)
    std::atomic<uint32_t> ticket;       // drawn on arrival; lower came first
    std::atomic<uint32_t> wake_signal;  // the word it sleeps on: a wake adds 1
    std::atomic<uint32_t> asleep;       // 1 from just before it sleeps until it looks again
    std::atomic<uint32_t> raised_from;  // the raised holder's own setting (host's encoding)
    std::atomic<uint32_t> looking;      // 1 while the waiter runs and looks at the word
};

// The shared record, the same on every host.
struct record {
    std::atomic<uint64_t> holder;         // 0 when free, else holder's identity | flag bits
    std::atomic<uint32_t> next_ticket;
    std::atomic<uint32_t> turn_began_us;  // when the lock was last handed over (host's clock)
    std::atomic<uint32_t> recovered;      // 1 from a recovery until the library asks
    std::atomic<uint32_t> notes;          // raise notes in the slots (a hint: 0 saves the look)
    std::atomic<uint32_t> woken_turn;     // turn_began_us of the turn whose next waiter is woken
    uint32_t reserved;
    waiter_slot slots[waiter_slots];
};
// Shared between processes: every operation on it must be the processor's own, never a lock of
// one process's run time.
static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(std::atomic<uint64_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<uint32_t>) == 4);
static_assert(sizeof(std::atomic<uint64_t>) == 8);
static_assert(offsetof(waiter_slot, rank) == 16);
static_assert(offsetof(waiter_slot, raised_from) == 32);
static_assert(sizeof(waiter_slot) == 40);
static_assert(offsetof(record, next_ticket) == 8);
static_assert(offsetof(record, recovered) == 16);
static_assert(offsetof(record, slots) == 32);
static_assert(sizeof(record) == 32 + 40 * waiter_slots);

// The device's object "zik" as every host begins it: which build's layout it is, then the record.
struct zik_head {
    uint32_t magic;      // the host's own
    uint32_t version;    // of the host's layout of the object
    uint32_t lock_size;  // size of the lock word
    uint32_t reserved;
    record lock;
};
static_assert(offsetof(zik_head, lock) == 16);
static_assert(sizeof(zik_head) == 16 + sizeof(record));

// Fills a new object's head and a free record; says whether an object was made by this build.
void fill(zik_head* head, uint32_t magic, uint32_t version);
bool made_here(const zik_head* head, uint32_t magic, uint32_t version);

// The words threads sleep on: one per slot.
inline constexpr uint32_t word_count = waiter_slots;

inline std::atomic<uint32_t>& word_of(record* lock, uint32_t word) {
    return lock->slots[word].wake_signal;
}

// A new record: free, nobody waits.
void fill(record* lock);

// The record of the device now attached, or null (then the lock excludes nobody).
void attach(record* lock);
void detach();

// The lock as it stands, with ids as the word holds them: the thread the word names (0 when
// free), whether a release handed it to that thread which has not yet taken it up, whether others
// wait, and the waiter the next release would hand it to.
struct word_state {
    uint32_t thread = 0;
    bool handed = false;
    bool waited_for = false;
    uint32_t next = 0;
    uint32_t queued = 0;  // waiters in the queue's slots
};
word_state state();

// Steps inside the lock where a test build stops the calling thread (ORVI_TEST_LOCK_STOP=NAME,
// at the first pass), as a debugger would, through task_lock_host::stop_this_thread.
enum class step : uint32_t {
    releasing,     // a release that found waiters chose whom to hand the lock to (or to give it
                   // back free), and has not yet stored the word
    taking_over,   // a waiter found the lock stuck (holder dead, or handed and not taken up),
                   // and has not yet swapped the word
    looking,       // a waiter said it looks at the word: a release may hand it the lock
};
inline constexpr const char* step_names[] = {"releasing", "taking_over", "looking"};

#if defined(ORVI_TEST_POINTS)
// Makes the lock that this thread holds look as if the OS had given this thread's id to thread
// `os_thread` once this thread ended: the word names `os_thread` with this thread's start time.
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
// in the low half, a stamp of the time it started in the high half (0 when unknown). Two threads
// that the OS gives one id one after the other differ in the stamp.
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

// Sleeps while `word` of `lock` (task_lock::word_of) holds `expected`, at most
// liveness_check_ms; may return early for no reason. True when it slept the whole period.
bool sleep_on(task_lock::record* lock, uint32_t word, uint32_t expected);

// Wakes the threads asleep on `word`. With none asleep, it asks the OS nothing.
void wake(task_lock::record* lock, uint32_t word);

// The turn: how long a holder may take the lock again while others wait, in microseconds. Long
// against the time the OS takes to wake a waiter and let it run, short against the wait the
// device tolerates (docs/architecture.md has the bound it gives).
extern const uint32_t turn_us;

// A monotonic clock in microseconds (wraps), a pause of about `us` microseconds, and a yield of
// the processor to any thread of the same priority that is ready to run.
uint32_t monotonic_us();
void pause_us(uint32_t us);
void yield();

// Scheduling. A rank orders threads by how urgently they run (higher first; equal ranks share
// the processor); a setting is what restores a thread's scheduling exactly (both the host's own
// encodings, a setting never 0). The calling thread's rank; another thread's setting and rank
// (false when it cannot be read); raising thread `id` to `rank` (false when refused); setting
// thread `id` back (id 0: the calling thread).
uint32_t this_thread_rank();
bool read_scheduling(uint32_t id, uint32_t* setting, uint32_t* rank);
bool raise_thread(uint32_t id, uint32_t rank);
void restore_thread(uint32_t id, uint32_t setting);
// The rank a setting gives.
uint32_t rank_of(uint32_t setting);

#if defined(ORVI_TEST_POINTS)
// Stops the calling thread where it is until the test lets it go or kills its process.
void stop_this_thread();
#endif

}  // namespace task_lock_host
