#include "device.h"

#include <cstdio>
#include <cstdlib>

#include "heap_manager/shared_state.h"
#include "inspection/device_view.h"
#include "platform/host.h"
#include "platform/platform.h"
#include "text.h"
#include "tool_host.h"

namespace orvictl {

namespace {

// Filled before any C++ object of the program is constructed, so plain arrays only.
char load_time_name[80] = "default";  // ORVI_SYSTEM as the process started with it
char scratch_name[80] = "";           // the scratch device the load-time attach went to, if any

// Whether device `name` exists and was made by this build; otherwise `why` (when given) says
// what is wrong with it. Reads the device as a debugger does, attaching to nothing.
bool usable_device(const std::string& name, std::string* why) {
    if (!host::device_exists(name)) {
        if (why != nullptr) *why = "no such device: " + name;
        return false;
    }
    inspection::device_view view;
    if (!inspection::open_device_view(name, inspection::view_access::read_only, &view, why)) return false;
    inspection::close_device_view(&view);
    return true;
}

// Runs before the platform's load-time attach (constructors with a priority run before those
// without). When the device ORVI_SYSTEM names does not exist, or was made by another build (whose
// attach would end the process before main), the attach goes to a scratch device instead, which
// main removes again: looking at a device never creates it, and the command says what is wrong.
__attribute__((constructor(101))) void steer_load_time_attach() {
    const char* system = std::getenv("ORVI_SYSTEM");
    if (system != nullptr && *system != 0) {
        std::snprintf(load_time_name, sizeof load_time_name, "%s", system);
    }
    if (usable_device(load_time_name, nullptr)) return;
    std::snprintf(scratch_name, sizeof scratch_name, "orvictl-scratch-%lu",
                  static_cast<unsigned long>(tool_host::process_id()));
    tool_host::set_environment("ORVI_SYSTEM", scratch_name);
}

void protect(uintptr_t address, size_t length) {
    std::string why;
    if (!tool_host::protect_read_only(address, length, &why)) {
        throw tool_error(exit_usage, strf("cannot protect 0x%lx: %s", static_cast<unsigned long>(address),
                                          why.c_str()));
    }
}

}  // namespace

void release_load_time_device() {
    if (scratch_name[0] == 0) return;
    host::power_cycle(scratch_name);
    // Helpers started later must not look for it; the command's own device is set on attach.
    tool_host::set_environment("ORVI_SYSTEM", load_time_name);
}

std::string adopt_load_time_device() {
    if (scratch_name[0] == 0 || host::system_name() != scratch_name) return "";
    const std::string name = scratch_name;
    scratch_name[0] = 0;
    tool_host::set_environment("ORVI_SYSTEM", load_time_name);
    return name;
}

std::string target_device(const global_options& options) {
    return options.system.empty() ? std::string(load_time_name) : options.system;
}

void attach_existing(const std::string& name) {
    std::string why;
    if (!usable_device(name, &why)) throw tool_error(exit_usage, why);
    if (host::system_name() == name) return;
    if (!host::attach(name)) throw tool_error(exit_usage, "cannot attach to device " + name);
}

void attach_or_create(const std::string& name) {
    if (host::system_name() == name && host::device_exists(name)) return;
    if (!host::attach(name)) throw tool_error(exit_usage, "cannot attach to device " + name);
}

void protect_read_only() {
    protect(reinterpret_cast<uintptr_t>(shared_state_block), sizeof(shared_state));
    for (uint32_t bank = 0; bank < 2; ++bank) {  // HEAP1 and HEAP2: the heaps' memory
        protect(host::memory_banks[bank].system_virt, host::memory_banks[bank].size);
    }
}

task_lock_guard::task_lock_guard(bool skip) : held_(!skip) {
    if (held_) zik_task_lock();
}

task_lock_guard::~task_lock_guard() {
    if (held_) zik_task_free();
}

}  // namespace orvictl
