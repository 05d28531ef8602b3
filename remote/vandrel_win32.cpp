// Win32 build of the remote client library "vandrel.dll". The internal memory bank is a file of
// the device that the platform layer views at its fixed address in every process of the device,
// with the bank's power state in the page behind its bytes: the power belongs to the device.
// Switching on sets it; switching off clears it and loses what the bank held, for every process
// at once, so the bank is scrambled. The argument selects nothing here.
//
// Test builds make variants of it: VANDREL_ENABLE_FAILS (switch-on returns 0),
// VANDREL_DISABLE_FAILS (switch-off returns 0), VANDREL_NO_DISABLE (no switch-off entry point)
// and VANDREL_GATED (a slow switch: each entry point waits until the file that
// ORVI_REMOTE_ENABLE_GATE or ORVI_REMOTE_DISABLE_GATE names exists, when the variable is set).
// When ORVI_REMOTE_LOG names a file, every call appends "enable N" or "disable N" to it, before
// it waits or switches.
#include <windows.h>

#include <cstdint>
#include <cstdio>

#include "platform/host.h"

#define VANDREL_EXPORT extern "C" __declspec(dllexport)

// Some variants leave the switch-off or the power alone: their helpers may go unused.
namespace {

void record(const char* what, uint32_t argument) {
    wchar_t path[MAX_PATH];
    const DWORD path_length = GetEnvironmentVariableW(L"ORVI_REMOTE_LOG", path, MAX_PATH);
    if (path_length == 0 || path_length >= MAX_PATH) return;
    HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    char line[48];
    const int length = std::snprintf(line, sizeof line, "%s %u\n", what, argument);
    DWORD written = 0;
    if (length > 0) WriteFile(file, line, static_cast<DWORD>(length), &written, nullptr);
    CloseHandle(file);
}

// Waits until the file that the variable `gate` names exists; at once when it names none.
void wait_for_gate([[maybe_unused]] const wchar_t* gate) {
#if defined(VANDREL_GATED)
    wchar_t path[MAX_PATH];
    const DWORD length = GetEnvironmentVariableW(gate, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return;
    while (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) Sleep(1);
#endif
}

// The bank as this process sees it, power page included, or null when nothing is mapped there.
uint32_t* internal_memory() {
    void* address = reinterpret_cast<void*>(uintptr_t{host::internal_memory_address});
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(address, &info, sizeof info) != sizeof info || info.State != MEM_COMMIT ||
        info.RegionSize < host::internal_memory_object_size) {
        return nullptr;
    }
    return static_cast<uint32_t*>(address);
}

[[maybe_unused]] volatile LONG* power_of(uint32_t* bank) {
    auto* power = reinterpret_cast<host::internal_memory_power*>(
        reinterpret_cast<char*>(bank) + host::internal_memory_power_offset);
    return reinterpret_cast<volatile LONG*>(&power->on);
}

// Power off: the cells keep nothing that was written. A different pattern each time, so that no
// client can come to rely on one.
[[maybe_unused]] void scramble(uint32_t* bank) {
    uint32_t value = GetTickCount() | 1;
    for (uint32_t i = 0; i < host::internal_memory_size / sizeof *bank; ++i) {
        value ^= value << 13;
        value ^= value >> 17;
        value ^= value << 5;
        bank[i] = value;
    }
}

}  // namespace

VANDREL_EXPORT uint32_t orvi_remote_imem_enable(uint32_t argument) {
    record("enable", argument);
    wait_for_gate(L"ORVI_REMOTE_ENABLE_GATE");
#if defined(VANDREL_ENABLE_FAILS)
    return 0;
#else
    uint32_t* bank = internal_memory();
    if (bank == nullptr) return 0;
    InterlockedExchange(power_of(bank), 1);
    return 1;
#endif
}

#if !defined(VANDREL_NO_DISABLE)
VANDREL_EXPORT uint32_t orvi_remote_imem_disable(uint32_t argument) {
    record("disable", argument);
    wait_for_gate(L"ORVI_REMOTE_DISABLE_GATE");
#if defined(VANDREL_DISABLE_FAILS)
    return 0;
#else
    if (uint32_t* bank = internal_memory()) {
        InterlockedExchange(power_of(bank), 0);
        scramble(bank);
    }
    return 1;
#endif
}
#endif
