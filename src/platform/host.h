// The hosts' own controls over the simulated device, beyond the platform interface: for the test
// suite, the benchmarks and orvictl. Never used by the library's core. Every host folder of
// src/platform implements them.
//
// A process attaches to one simulated device when it loads the library (ORVI_SYSTEM, default
// "default"). System-wide mappings and the shared state block lie at fixed addresses below
// 4 GiB, the same in every process and for every device. The shared objects of device NAME:
//   Linux  POSIX shared-memory objects named "/orvi.NAME.<what>";
//   Win32  files "<what>" in the device's folder (%TEMP%\orvi\NAME), each seen through a
//          named file mapping, so that the device outlives its processes as on Linux.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/memory_map.h"

namespace host {

// Fixed virtual layout of the system-wide mappings (on Linux reserved when the library is loaded,
// from one page below the shared section to the end of the private area). The shared state
// block starts at shared_section_address; the host's own header of it (magic, version, size)
// lies in the page below (Win32: the 64 KB allocation unit below), in the same object "state".
inline constexpr uint32_t shared_section_address = 0x20000000;
inline constexpr uint32_t shared_section_reserve = 0x00100000;

struct memory_bank {
    uint32_t phys;
    uint32_t size;
    uint32_t system_virt;  // where the flag-0 mapping of the bank lies in every process
    const char* name;      // "<what>" part of the shared-memory object's name
};
inline constexpr memory_bank memory_banks[] = {
    {heap1_phys, heap1_length, 0x21000000, "bank.heap1"},
    {heap2_phys, heap2_length, 0x22000000, "bank.heap2"},
    {window_phys, window_length, 0x24000000, "bank.window"},
};
// Per-process (flag 1) mappings are placed in this range.
inline constexpr uint32_t private_area_address = 0x28000000;
inline constexpr uint32_t private_area_size = 0x08000000;

// The internal memory bank, mapped at its own address in every process attached to the device
// (like every address the library hands out, 0x80000000 is a plain pointer valid in all of them).
// Its object holds the bank's bytes and, in the page behind them, its power state, which belongs
// to the device: the remote client library switches it, and a switch-off loses what the bank
// held. Under AddressSanitizer on x86_64 the range from 0x7fff8000 up is shadow memory: nothing
// can be mapped at 0x80000000 there, and nothing may touch its bytes.
#if defined(__x86_64__) && defined(__SANITIZE_ADDRESS__)
#define ORVI_HOST_INTERNAL_MEMORY_UNMAPPABLE 1
#elif defined(__x86_64__) && defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVI_HOST_INTERNAL_MEMORY_UNMAPPABLE 1
#endif
#endif
#if defined(ORVI_HOST_INTERNAL_MEMORY_UNMAPPABLE)
inline constexpr bool internal_memory_mappable = false;
#else
inline constexpr bool internal_memory_mappable = true;
#endif
inline constexpr uint32_t internal_memory_address = imem_base;
inline constexpr uint32_t internal_memory_size = imem_size;
inline constexpr const char* internal_memory_object = "bank.imem";
inline constexpr uint32_t internal_memory_power_offset = internal_memory_size;
inline constexpr uint32_t internal_memory_power_page = 0x1000;
inline constexpr uint32_t internal_memory_object_size =
    internal_memory_power_offset + internal_memory_power_page;
// At internal_memory_power_offset in the object; all zero (off) in a new device.
struct internal_memory_power {
    uint32_t on;  // 1 while switched on; read and written atomically
};

// Detaches from the current device (if any) and attaches this process to device `system`: the
// shared state block, the task lock and the banks, at the same fixed addresses; per-process
// mappings stay at their addresses and show the new device's banks. Returns false and says why
// on standard error when the device cannot be attached (the process is then attached to none).
// A name is 1 to 64 letters, digits, '_' or '-'. Sets ORVI_SYSTEM to `system`, so that the
// remote client library and helper processes started from here find the same device, and reads
// the environment again (reload_environment). Not to be called while other threads of the
// process use the library.
bool attach(const std::string& system);

// The device this process is attached to.
const std::string& system_name();

// Removes every shared object of device `system` (a power cycle), temporary objects left by a
// creator that died half-way included. Processes still attached keep their mappings of the old
// objects. Returns false when nothing was removed.
bool power_cycle(const std::string& system);

// True when device `system` exists (its shared state block was created).
bool device_exists(const std::string& system);

// Name of the object "<what>" of device `system`. Linux: the shared-memory object
// "/orvi.<system>.<what>"; Win32: the path of its file in the device's folder.
std::string object_name(const std::string& system, const char* what);

// The state object ("state") holds a host header ahead of the library's shared state block.
// Offset of the block in the object when `object`, the first `length` bytes of a mapping of the
// whole object, starts with a header of this build for a block of `block_size` bytes and is as
// long as that header says; 0 otherwise. For tools that map the object themselves.
size_t state_block_offset(const void* object, size_t length, uint32_t block_size);

// The version of the shared state block's layout that this build makes and attaches to (the host
// header's), also for what keeps a copy of the block away from the device (orvictl's images).
// 2: the record of decisions; 3: the reshaping record; 4: the decisions' check word of two folds;
// 5: the next-fit index kept exact, its records with their parts' offsets, the in-flight rover.
inline constexpr uint32_t state_layout_version = 5;

// A mapping of the whole state object of device `system`, host header included, as a debugger
// makes it: mapping neither attaches the calling process to the device nor creates anything, and
// a device that does not exist cannot be mapped. Read-only unless `writable`: a store through a
// read-only mapping faults. False, with the reason in `error` (when given), when the object cannot
// be opened or mapped. Find the block in it with state_block_offset.
struct state_object_mapping {
    void* address = nullptr;
    size_t length = 0;
};
bool map_state_object(const std::string& system, bool writable, state_object_mapping* mapping,
                      std::string* error = nullptr);

// Unmaps an open mapping and leaves it empty; an empty one is left alone.
void unmap_state_object(state_object_mapping* mapping);

// Reads ORVI_DEBUG and ORVI_SIM_FAIL_MAP again (they are read when the device is attached).
void reload_environment();

// Sets the calling thread's interrupt-context flag (what zik_is_in_irq_mode answers).
void set_irq_mode(bool in_interrupt);

// Depth to which the calling thread holds the task lock (0 when it does not hold it).
uint32_t task_lock_depth();

// The OS's thread id of the waiter that asked to be handed the task lock at its next release,
// or 0.
uint32_t task_lock_next_holder();

// How many waiters stand in the task lock's queue.
uint32_t task_lock_queued_waiters();

// The task lock's word as it stands: the OS's thread id it names (0 when free), whether a
// release handed it to that thread which has not yet taken it up, and whether others wait.
struct task_lock_word {
    uint32_t thread;
    bool handed;
    bool waited_for;
};
task_lock_word task_lock_holder();

// What the error device received in this process, for the tests of the fatal report: the number
// of control requests made to an open error device, and the code and raw input bytes of the last.
struct error_device_request {
    uint32_t count;
    uint32_t code;
    std::string input;
};
error_device_request last_error_device_request();

}  // namespace host
