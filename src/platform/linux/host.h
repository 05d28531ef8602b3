// The Linux host's own controls over the simulated device, beyond the platform interface: for
// the test suite, the benchmarks and orvictl. Never used by the library's core.
//
// A process attaches to one simulated device when it loads the library (ORVI_SYSTEM, default
// "default"). All shared objects of device NAME are POSIX shared-memory objects named
// "/orvi.NAME.<what>". System-wide mappings and the shared state block lie at fixed addresses
// below 4 GiB, the same in every process and for every device.
#pragma once

#include <cstdint>
#include <string>

namespace host {

// Fixed virtual layout of the system-wide mappings (reserved when the library is loaded).
inline constexpr uint32_t shared_section_address = 0x20000000;
inline constexpr uint32_t shared_section_reserve = 0x00100000;

struct memory_bank {
    uint32_t phys;
    uint32_t size;
    uint32_t system_virt;  // where the flag-0 mapping of the bank lies in every process
    const char* name;      // "<what>" part of the shared-memory object's name
};
inline constexpr memory_bank memory_banks[] = {
    {0x00100000, 0x00800000, 0x21000000, "bank.heap1"},
    {0x15A00000, 0x01800000, 0x22000000, "bank.heap2"},
    {0xAC000000, 0x00D00000, 0x24000000, "bank.window"},
};
// Per-process (flag 1) mappings are placed in this range.
inline constexpr uint32_t private_area_address = 0x28000000;
inline constexpr uint32_t private_area_size = 0x08000000;

// The internal memory bank, mapped at its own address by the remote client library.
inline constexpr uint32_t internal_memory_address = 0x80000000;
inline constexpr uint32_t internal_memory_size = 0x00040000;
inline constexpr const char* internal_memory_object = "bank.imem";

// Detaches from the current device (if any) and attaches this process to device `system`: the
// shared state block, the task lock and the banks, at the same fixed addresses. Returns false
// and says why on standard error when the device cannot be attached. Debug output is
// configured anew from the environment.
bool attach(const std::string& system);

// The device this process is attached to.
const std::string& system_name();

// Removes every shared object of device `system` (a power cycle). Processes still attached keep
// their mappings of the old objects. Returns false when nothing was removed.
bool power_cycle(const std::string& system);

// True when device `system` exists (its shared state block was created).
bool device_exists(const std::string& system);

// Name of the shared-memory object "<what>" of device `system`: "/orvi.<system>.<what>".
std::string object_name(const std::string& system, const char* what);

// Reads ORVI_DEBUG and ORVI_SIM_FAIL_MAP again (they are read when the device is attached).
void reload_environment();

// Sets the calling thread's interrupt-context flag (what zik_is_in_irq_mode answers).
void set_irq_mode(bool in_interrupt);

// Depth to which the calling thread holds the task lock (0 when it does not hold it).
uint32_t task_lock_depth();

}  // namespace host
