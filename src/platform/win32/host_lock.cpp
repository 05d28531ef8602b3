// The executive's task lock on Win32: the device's named mutex "orvi.<system>.zik". A Windows
// mutex belongs to a thread and nests on it; when its owner thread ends without releasing it
// (its process terminated, or killed from outside), the next wait returns WAIT_ABANDONED with
// the mutex taken: that is exactly a holder that died, and the taker carries on.
//
// A named mutex lives only while some process has a handle to it: when the holder was the only
// process of the device, its death takes the mutex along, and the next process makes a fresh one
// that nobody holds. So the device's small file "zik" also names the holder's thread; it is
// written only by the holder, cleared before the release, and a taker that finds it still set
// (or a wait that returns WAIT_ABANDONED) has taken over from a holder that died.
//
// The nesting is counted here, so that only the outermost level waits on and releases the mutex.
// Whether the lock was recovered is kept for the device in "zik" too: a taker that only looks
// (the heap check) leaves the repair to the next operation of the library, in whichever process
// it runs.
#include <windows.h>

#include <atomic>
#include <cstdio>

#include "platform/platform.h"
#include "platform/win32/host_internal.h"

using namespace host_internal;

namespace {

constexpr uint32_t zik_magic = 0x4B495A57;  // "WZIK"
constexpr uint32_t zik_version = 2;

struct zik_record {
    uint32_t magic;
    uint32_t version;
    uint32_t recovered;  // 1 from a recovery until the library asks (zik_task_lock_recovered)
    uint32_t holder;     // thread id of the holder, 0 while free (written by the holder alone)
};
static_assert(sizeof(zik_record) == 16);

std::atomic<HANDLE> task_mutex{nullptr};
device_object zik_object;
zik_record* zik = nullptr;

thread_local uint32_t depth = 0;
thread_local bool in_interrupt = false;

bool fill_zik(void* memory, uint32_t, const void*) {
    zik_record* record = static_cast<zik_record*>(memory);
    record->magic = zik_magic;
    record->version = zik_version;
    record->recovered = 0;
    record->holder = 0;
    return true;
}

}  // namespace

namespace host_internal {

bool attach_task_lock(const char* system) {
    if (!open_or_create(system, "zik", allocation_unit, fill_zik, nullptr, &zik_object)) {
        return false;
    }
    zik = static_cast<zik_record*>(map_view(zik_object, 0, allocation_unit, 0));
    if (zik == nullptr || zik->magic != zik_magic || zik->version != zik_version) {
        report_error("wce_orvi: the task lock of device '%s' was made by another build; "
                     "power-cycle it\n",
                     system);
        detach_task_lock();
        return false;
    }
    wchar_t name[128];
    std::swprintf(name, 128, L"orvi.%hs.zik", system);
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
    if (mutex == nullptr) {
        report_error("wce_orvi: cannot make the task lock of device '%s': error %lu\n", system,
                     GetLastError());
        detach_task_lock();
        return false;
    }
    task_mutex.store(mutex, std::memory_order_release);
    return true;
}

void detach_task_lock() {
    HANDLE mutex = task_mutex.exchange(nullptr, std::memory_order_acq_rel);
    if (mutex != nullptr) CloseHandle(mutex);
    if (zik != nullptr) UnmapViewOfFile(zik);
    zik = nullptr;
    close_object(&zik_object);
}

}  // namespace host_internal

void zik_task_lock() {
    if (depth++ != 0) return;
    HANDLE mutex = task_mutex.load(std::memory_order_acquire);
    // Not attached to any device: there is nobody to exclude.
    if (mutex == nullptr) return;
    const bool abandoned = WaitForSingleObject(mutex, INFINITE) == WAIT_ABANDONED;
    const bool left_held = zik->holder != 0;
    zik->holder = GetCurrentThreadId();
    if (abandoned || left_held) {
        // What the dead holder left half done in the heaps, the library repairs or the heap
        // check names; the lock itself is sound again.
        zik->recovered = 1;
        os_debug_print(u"[ORVI_DEBUG] task lock recovered from a dead holder\r\n");
    }
}

void zik_task_free() {
    if (depth == 0) {
        os_debug_print(u"[ORVI_DEBUG] task lock released by a thread that does not hold it\r\n");
        return;
    }
    if (--depth != 0) return;
    HANDLE mutex = task_mutex.load(std::memory_order_acquire);
    if (mutex == nullptr) return;
    zik->holder = 0;
    ReleaseMutex(mutex);
}

uint32_t zik_task_lock_recovered() {
    if (depth != 1 || zik == nullptr || zik->recovered == 0) return 0;
    zik->recovered = 0;
    return 1;
}

uint32_t zik_is_in_irq_mode() { return in_interrupt ? 1 : 0; }

namespace host {

void set_irq_mode(bool in_interrupt_context) { in_interrupt = in_interrupt_context; }

uint32_t task_lock_depth() { return depth; }

uint32_t task_lock_next_holder() { return 0; }

task_lock_word task_lock_holder() {
    return task_lock_word{zik != nullptr ? zik->holder : 0, false, false};
}

}  // namespace host
