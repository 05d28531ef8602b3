// The executive's task lock on Win32 (platform/task_lock.h has the algorithm): its record in the
// device's file "zik", seen by every process through the file's named mapping and taken with
// interlocked operations, and what the algorithm asks of the OS.
//
// Sleeping on a word: one named semaphore per word of the record (a word per waiter's slot),
// named after the file's identity, and beside the record a count of the threads that sleep on
// each. A sleeper counts
// itself in before it looks at the word one last time; a waker that changed the word takes
// sleepers out of the count and releases the semaphore once for each. So a release with nobody
// asleep asks the OS nothing, and a wake cannot fall between a sleeper's look and its sleep.
// A sleeper that gives up (the liveness period passed) takes itself out of the count, unless a
// waker took it out first: then the token the waker releases is its own, and it takes it. A
// token that nobody takes (its sleeper was killed) wakes a later sleeper for nothing, which the
// algorithm expects of any sleep.
//
// Liveness: a thread id and the thread's creation time (GetThreadTimes) name a thread; the lock
// word holds the id divided by four (Windows thread ids are multiples of four), so that every id
// fits. OpenThread failing with ERROR_INVALID_PARAMETER means that no thread has that id: the
// holder's thread ended, and when its process is gone, its threads are gone with it, so a holder
// whose process was terminated or killed is found dead this way. A thread that exists but may
// not be opened (another user's) is alive; any other failure counts as alive too, and is asked
// again after the next liveness period. An id given again to a new thread is told from the old
// holder by its creation time.
//
// Priorities: a waiter raises the holder's thread through a handle of it (SetThreadPriority), and
// the holder sets itself back; a rank is the thread's priority within its process's class above
// normal (below-normal holders are not raised to normal: a limit of this host). Wine keeps the value and reports it back, but runs every thread at the host's ordinary
// priority unless it was given the right to raise threads there, so under Wine the inheritance is
// bookkeeping only (docs/architecture.md).
//
// Per-thread state, on every allocation and release, is kept in a thread-local slot of the OS
// read straight from the thread's own block (two instructions), never through the C++ run
// time's emulated thread_local, which calls into the run time on each access.
#include <windows.h>
#include <winternl.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdio>

#include "platform/platform.h"
#include "platform/task_lock.h"
#include "platform/win32/host_internal.h"

using namespace host_internal;

namespace {

constexpr uint32_t zik_magic = 0x4B495A57;  // "WZIK"
constexpr uint32_t zik_version = 4;  // 4: the 64-bit word and the queue of waiters

struct zik_object {
    task_lock::zik_head head;
    std::atomic<uint32_t> sleepers[task_lock::word_count];  // threads asleep on each word
};
static_assert(offsetof(zik_object, sleepers) == sizeof(task_lock::zik_head));
static_assert(sizeof(zik_object) <= allocation_unit);

device_object zik_file;
zik_object* zik = nullptr;
HANDLE wake_semaphores[task_lock::word_count] = {};

// The thread's slot: its nesting depth in the low bits, the interrupt flag above them; and a
// second slot for its creation stamp, made on its first take of the lock.
constexpr uintptr_t depth_mask = 0xFFFF;
constexpr uintptr_t interrupt_bit = 0x10000;
constexpr DWORD no_slot = TLS_OUT_OF_INDEXES;
DWORD state_slot = no_slot;
DWORD stamp_slot = no_slot;
#if defined(__i386__)
// On x86 the first 64 slots lie in the thread's own block, which the fs segment points at, and
// are read there directly (TlsGetValue costs a call and more under Wine); later ones only
// TlsGetValue reaches.
constexpr DWORD inline_slots = 64;
constexpr uintptr_t inline_slots_offset = offsetof(TEB, TlsSlots);
static_assert(inline_slots_offset == 0xE10, "the 32-bit thread block");

uintptr_t slot_value(DWORD slot) {
    if (slot >= inline_slots) return reinterpret_cast<uintptr_t>(TlsGetValue(slot));
    uintptr_t value;
    asm volatile("movl %%fs:(%1), %0" : "=r"(value) : "r"(inline_slots_offset + slot * 4));
    return value;
}

void set_slot_value(DWORD slot, uintptr_t value) {
    if (slot >= inline_slots) {
        TlsSetValue(slot, reinterpret_cast<void*>(value));
        return;
    }
    asm volatile("movl %0, %%fs:(%1)" : : "r"(value), "r"(inline_slots_offset + slot * 4) : "memory");
}
#else
// Any other target: the system's own calls.
uintptr_t slot_value(DWORD slot) { return reinterpret_cast<uintptr_t>(TlsGetValue(slot)); }

void set_slot_value(DWORD slot, uintptr_t value) { TlsSetValue(slot, reinterpret_cast<void*>(value)); }
#endif

// Made before anything of this module runs: a thread's state is read before any attach.
struct slots_init {
    slots_init() {
        state_slot = TlsAlloc();
        stamp_slot = TlsAlloc();
    }
} const slots_ready [[gnu::init_priority(101)]];

// 32 bits of a thread's creation time, in 100 ns units: two threads that get one id one after
// the other do not start in the same 100 ns. Never 0, which means unknown.
uint32_t creation_stamp(HANDLE thread) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (GetThreadTimes(thread, &created, &exited, &kernel, &user) == 0) return 0;
    return created.dwLowDateTime != 0 ? created.dwLowDateTime : 1;
}

bool fill_zik(void* memory, uint32_t, const void*) {
    zik_object* object = static_cast<zik_object*>(memory);
    task_lock::fill(&object->head, zik_magic, zik_version);
    for (std::atomic<uint32_t>& count : object->sleepers) count.store(0, std::memory_order_relaxed);
    return true;
}

// Takes one sleeper out of `count` if it holds any.
bool count_out(std::atomic<uint32_t>& count) {
    uint32_t seen = count.load(std::memory_order_relaxed);
    while (seen != 0) {
        if (count.compare_exchange_weak(seen, seen - 1, std::memory_order_seq_cst)) return true;
    }
    return false;
}

}  // namespace

namespace task_lock_host {

uint32_t depth() { return static_cast<uint32_t>(slot_value(state_slot) & depth_mask); }

void set_depth(uint32_t value) {
    set_slot_value(state_slot, (slot_value(state_slot) & ~depth_mask) | value);
}

uint64_t this_thread() {
    uint32_t stamp = static_cast<uint32_t>(slot_value(stamp_slot));
    if (stamp == 0) {
        stamp = creation_stamp(GetCurrentThread());
        set_slot_value(stamp_slot, stamp);
    }
    return lock_thread_id(GetCurrentThreadId()) | uint64_t{stamp} << 32;
}

// A semaphore wake goes through the OS (under Wine, through its server, tens of microseconds
// and more on a busy host): turns of 0.5 ms keep the lock from changing hands faster than its
// waiters can be woken.
const uint32_t turn_us = 500;

uint32_t os_thread_id(uint32_t id) { return id << 2; }

uint32_t lock_thread_id(uint32_t os_thread) { return os_thread >> 2; }

thread_facts look_at_thread(uint32_t id) {
    HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, os_thread_id(id));
    if (thread == nullptr) return {GetLastError() == ERROR_INVALID_PARAMETER, 0};
    DWORD code = 0;
    const bool ended = GetExitCodeThread(thread, &code) != 0 && code != STILL_ACTIVE;
    const uint32_t stamp = creation_stamp(thread);
    CloseHandle(thread);
    return {ended, stamp};
}

bool sleep_on(task_lock::record* lock, uint32_t word, uint32_t expected) {
    std::atomic<uint32_t>& count = zik->sleepers[word];
    count.fetch_add(1, std::memory_order_seq_cst);
    if (task_lock::word_of(lock, word).load(std::memory_order_seq_cst) != expected) {
        // Not asleep after all; a waker that counted it out already releases a token for it.
        if (!count_out(count)) WaitForSingleObject(wake_semaphores[word], task_lock::liveness_check_ms);
        return false;
    }
    if (WaitForSingleObject(wake_semaphores[word], task_lock::liveness_check_ms) == WAIT_OBJECT_0) {
        return false;
    }
    if (!count_out(count)) WaitForSingleObject(wake_semaphores[word], task_lock::liveness_check_ms);
    return true;
}

void wake(task_lock::record*, uint32_t word) {
    // Ordered after the caller's change of the word, as a sleeper's look is after its count.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const uint32_t woken = zik->sleepers[word].exchange(0, std::memory_order_seq_cst);
    if (woken != 0) ReleaseSemaphore(wake_semaphores[word], static_cast<LONG>(woken), nullptr);
}

uint32_t monotonic_us() {
    static const int64_t frequency = [] {
        LARGE_INTEGER value;
        QueryPerformanceFrequency(&value);
        return value.QuadPart;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    const int64_t ticks = now.QuadPart;
    return static_cast<uint32_t>(ticks / frequency * 1000000 + ticks % frequency * 1000000 / frequency);
}

void pause_us(uint32_t us) { Sleep((us + 999) / 1000); }

void yield() { SwitchToThread(); }

// A setting is the priority plus 16 (never 0); a rank the priority above normal, 0 for normal
// and below: ordinary waiters never raise anybody, and ask the OS nothing for it.
uint32_t rank_of(uint32_t setting) { return setting > 16 ? setting - 16 : 0; }

bool read_scheduling(uint32_t id, uint32_t* setting, uint32_t* rank) {
    HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, os_thread_id(id));
    if (thread == nullptr) return false;
    const int priority = GetThreadPriority(thread);
    CloseHandle(thread);
    if (priority == THREAD_PRIORITY_ERROR_RETURN) return false;
    *setting = static_cast<uint32_t>(priority + 16);
    *rank = rank_of(*setting);
    return true;
}

uint32_t this_thread_rank() {
    const int priority = GetThreadPriority(GetCurrentThread());
    return priority == THREAD_PRIORITY_ERROR_RETURN ? 0 : rank_of(static_cast<uint32_t>(priority + 16));
}

bool raise_thread(uint32_t id, uint32_t rank) {
    HANDLE thread = OpenThread(THREAD_SET_INFORMATION, FALSE, os_thread_id(id));
    if (thread == nullptr) return false;
    const bool raised = SetThreadPriority(thread, static_cast<int>(rank)) != 0;
    CloseHandle(thread);
    return raised;
}

void restore_thread(uint32_t id, uint32_t setting) {
    if (id == 0) {
        SetThreadPriority(GetCurrentThread(), static_cast<int>(setting) - 16);
        return;
    }
    HANDLE thread = OpenThread(THREAD_SET_INFORMATION, FALSE, os_thread_id(id));
    if (thread == nullptr) return;
    SetThreadPriority(thread, static_cast<int>(setting) - 16);
    CloseHandle(thread);
}

}  // namespace task_lock_host

namespace host_internal {

bool attach_task_lock(const char* system) {
    if (state_slot == no_slot || stamp_slot == no_slot) {
        report_error("wce_orvi: no thread-local slot for the task lock\n");
        return false;
    }
    if (!open_or_create(system, "zik", allocation_unit, fill_zik, nullptr, &zik_file)) {
        return false;
    }
    zik = static_cast<zik_object*>(map_view(zik_file, 0, allocation_unit, 0));
    if (zik == nullptr || zik_file.size != allocation_unit ||
        !task_lock::made_here(&zik->head, zik_magic, zik_version)) {
        report_error("wce_orvi: the task lock of device '%s' was made by another build; "
                     "power-cycle it\n",
                     system);
        detach_task_lock();
        return false;
    }
    for (uint32_t index = 0; index < task_lock::word_count; ++index) {
        wchar_t name[192];
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".wake%u", index);
        wake_semaphores[index] =
            identity_name(zik_file.file, system, "zik", suffix, name, 192)
                ? CreateSemaphoreW(nullptr, 0, LONG_MAX, name)
                : nullptr;
        if (wake_semaphores[index] == nullptr) {
            report_error("wce_orvi: cannot make the task lock of device '%s': error %lu\n",
                         system, GetLastError());
            detach_task_lock();
            return false;
        }
    }
    task_lock::attach(&zik->head.lock);
    return true;
}

void detach_task_lock() {
    task_lock::detach();
    for (HANDLE& semaphore : wake_semaphores) {
        if (semaphore != nullptr) CloseHandle(semaphore);
        semaphore = nullptr;
    }
    if (zik != nullptr) UnmapViewOfFile(zik);
    zik = nullptr;
    close_object(&zik_file);
}

}  // namespace host_internal

uint32_t zik_is_in_irq_mode() { return (slot_value(state_slot) & interrupt_bit) != 0 ? 1 : 0; }

namespace host {

void set_irq_mode(bool in_interrupt) {
    const uintptr_t state = slot_value(state_slot) & ~interrupt_bit;
    set_slot_value(state_slot, in_interrupt ? state | interrupt_bit : state);
}

}  // namespace host
