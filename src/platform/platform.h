// The services the library takes from its platform: the executive library (task lock,
// interrupt-context query, physical memory mapping) and the operating system (shared data
// section, debug print, wide-character formatting, devices, library loading).
//
// The core includes no OS header; everything it needs from outside is declared here. Each host
// implements this file in a folder of its own (linux/ and win32/ play the device's OS across
// real processes; cmake/hosts/<host>.cmake names each host, docs/hosts.md maps what it supplies).
#pragma once

#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Executive library
// ---------------------------------------------------------------------------------------------

// Enters the system-wide task lock: no other thread of any process runs code guarded by it until
// the matching zik_task_free. Nests on one thread; the outermost release frees it. When its holder
// died, the next taker recovers it and carries on (the platform says so in the debug output).
void zik_task_lock();

// Leaves one level of the task lock taken by this thread.
void zik_task_free();

// Asked by a thread that holds the task lock at its outermost level: nonzero once after the lock
// was recovered from a holder that died holding it (in any process, by any taker since), and
// the answer clears it; 0 otherwise, and always 0 at a nested level, where an operation of the
// library is still half-way. The library then puts right what the dead holder left half done.
uint32_t zik_task_lock_recovered();

// What the taker prints when it recovers the lock from a dead holder (a wide_char line).
inline constexpr char16_t task_lock_recovered_line[] =
    u"[ORVI_DEBUG] task lock recovered from a dead holder\r\n";

// Nonzero while the calling thread runs in interrupt context, 0 otherwise.
uint32_t zik_is_in_irq_mode();

// Claims. A thread that gives the task lock up half-way through an operation, to call out of the
// library, marks the work as its own with a claim. Another thread can then tell work in progress
// from work whose thread died: the platform lets go of a claim when the process of its holder
// ends, however it ends, and never judges by a thread id that may have been handed out again.
// Claims are device-wide and numbered below zik_claims; the library says what each one guards.
// Both calls are made under the task lock, which keeps a claim in step with the shared state
// that says what it is for.
inline constexpr uint32_t zik_claims = 1;

// Takes claim `claim` for the calling thread without waiting: nonzero when it is now this
// thread's, 0 when another thread of any process holds it or it cannot be taken.
uint32_t zik_claim_take(uint32_t claim);

// Gives back a claim that the calling thread took.
void zik_claim_free(uint32_t claim);

// Maps `size` bytes of physical memory from `phys` and returns their virtual start, or 0 when no
// mapping can be made (the range lies outside every bank, or the platform refuses it).
// flag 0: a system-wide mapping, the same address in every process of the device.
// flag 1: a mapping of the calling process alone.
// Every address returned lies below 4 GiB.
uint32_t get_virtual_address(uint32_t phys, uint32_t size, uint32_t flag);

// Releases a mapping made by get_virtual_address (virt and size as it returned and was given).
void free_virtual_address(uint32_t virt, uint32_t size);

// ---------------------------------------------------------------------------------------------
// Operating system
// ---------------------------------------------------------------------------------------------

// Wide characters of the device are 16 bits.
using wide_char = char16_t;

// The library's shared data section of `size` bytes: one object for the whole device, at the
// same address in every process. The first process of the device fills its first `image_size`
// bytes from `initial_image` and leaves the rest zero (so that a long zero tail needs no room in
// the library's image); every later call, in any process, returns the same object as it is.
// Never null once the platform has loaded the library (a platform that cannot provide it does
// not load it).
void* os_shared_section(const void* initial_image, uint32_t image_size, uint32_t size);

// Asks the loader to stop sending per-thread attach and detach notifications.
void os_disable_thread_library_calls();

// Kernel debug print. `format` uses the device's conventions: %d (signed 32-bit), %x and %X
// (unsigned 32-bit), %hs (narrow string), %s (wide string), %%. Integer arguments are passed
// as 32-bit values. The formatted text is written as it is, its own line end included.
// When nobody reads the output, nothing is formatted at all.
void os_debug_print(const wide_char* format, ...);

// Nonzero when somebody reads the kernel debug print. A caller may skip a line when it is 0;
// os_debug_print itself then writes nothing either.
uint32_t os_debug_enabled();

// When and where the calling thread is, for the record of the library's decisions: the time of
// day in microseconds since 1970 (UTC), as the system's tick gives it (a few milliseconds apart,
// like the device's tick count: a finer clock costs more than the rest of the record), and the
// ids of its process and thread as the host's tools show them. Cheap enough to be taken on every
// allocation and release.
struct os_stamp {
    uint64_t microseconds;
    uint32_t process;
    uint32_t thread;
};
os_stamp os_stamp_now();

// Wide-character formatting with the conventions of os_debug_print into `buffer` of `capacity`
// characters (at least 1). The text is cut to fit and always ends with a NUL. Returns the number
// of characters written, the NUL not counted.
uint32_t os_format_wide(wide_char* buffer, uint32_t capacity, const wide_char* format, ...);

// Devices. A handle is an opaque word; os_invalid_handle means the open failed.
using os_handle = uintptr_t;
inline constexpr os_handle os_invalid_handle = ~static_cast<os_handle>(0);

// Opens the device `name` ("ERR1:"). Arguments as the device OS takes them; the library passes
// access 0, share 0, no security attributes, creation 0, flags 0 and no template.
os_handle os_open_device(const wide_char* name, uint32_t access, uint32_t share_mode,
                         void* security, uint32_t creation, uint32_t flags, os_handle template_file);

// Sends one control request to an open device. `returned` and `overlapped` may be null.
// Nonzero when the device accepted the request, 0 otherwise.
uint32_t os_device_io_control(os_handle device, uint32_t code, const void* input,
                              uint32_t input_size, void* output, uint32_t output_size,
                              uint32_t* returned, void* overlapped);

// Closes a handle from os_open_device. Nonzero on success.
uint32_t os_close_handle(os_handle handle);

// Loads the device library `name` ("NAME.dll"); null when it cannot be loaded. Never unloaded.
void* os_load_library(const wide_char* name);

// Looks up the entry point `name` of a loaded library; null when there is none.
void* os_get_proc_address(void* module, const wide_char* name);

// ---------------------------------------------------------------------------------------------
// Provided by the library, called by the platform's loader
// ---------------------------------------------------------------------------------------------

inline constexpr uint32_t library_process_detach = 0;
inline constexpr uint32_t library_process_attach = 1;

// The library entry point: receives the load notifications; nonzero means success.
uint32_t orvi_library_entry(uint32_t reason);
