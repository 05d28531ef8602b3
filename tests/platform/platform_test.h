// Shared bits of the host platform tests.
#pragma once

#include <sched.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/host.h"
#include "platform/platform.h"

namespace platform_test {

// The helper program of these tests (tests/helpers/platform_probe.cpp).
inline constexpr const char* probe = "platform_probe";

// Sets (or, with nullopt, removes) an environment variable for the life of the object. The
// variables that the host layer reads only at attach and reload are read again at both ends.
class scoped_env {
public:
    scoped_env(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        set(value);
    }
    ~scoped_env() { set(old_); }
    scoped_env(const scoped_env&) = delete;
    scoped_env& operator=(const scoped_env&) = delete;

private:
    void set(const std::optional<std::string>& value) {
        if (value) setenv(name_.c_str(), value->c_str(), 1);
        else unsetenv(name_.c_str());
        if (name_ == "ORVI_DEBUG" || name_ == "ORVI_SIM_FAIL_MAP") host::reload_environment();
    }
    std::string name_;
    std::optional<std::string> old_;
};

// Words at the start of HEAP1, through its system-wide mapping: shared by every process of the
// device. The helper uses the first three (see tests/helpers/platform_probe.cpp).
inline volatile uint32_t* heap1_word(uint32_t index = 0) {
    return reinterpret_cast<volatile uint32_t*>(
               static_cast<uintptr_t>(get_virtual_address(host::memory_banks[0].phys, 16, 0))) +
           index;
}
inline volatile uint32_t* counter_word() { return heap1_word(0); }

// Lets `processes` helpers, once all of them wait, start at the same moment.
inline void start_together(uint32_t processes) {
    while (__atomic_load_n(heap1_word(2), __ATOMIC_SEQ_CST) < processes) sched_yield();
    __atomic_store_n(heap1_word(1), 1u, __ATOMIC_SEQ_CST);
}

}  // namespace platform_test
