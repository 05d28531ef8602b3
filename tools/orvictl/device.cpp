#include "device.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "heap_manager/shared_state.h"
#include "platform/host.h"
#include "platform/platform.h"
#include "text.h"

namespace orvictl {

namespace {

// Filled before any C++ object of the program is constructed, so plain arrays only.
char load_time_name[80] = "default";  // ORVI_SYSTEM as the process started with it
char scratch_name[80] = "";           // the scratch device the load-time attach went to, if any

// Empty when device `name` was made by this build; otherwise why this build cannot read it. A
// device of an older build has a shorter state block: it ends before the record of decisions.
std::string foreign_build(const char* name) {
    host::state_object_mapping mapping;
    if (!host::map_state_object(name, false, &mapping)) return "";
    const size_t offset = host::state_block_offset(mapping.address, mapping.length, sizeof(shared_state));
    const size_t length = mapping.length;
    host::unmap_state_object(&mapping);
    if (offset != 0) return "";
    if (length < sizeof(shared_state)) {
        return strf("device %s was made by an older build: its state block (%zu bytes) ends before "
                    "the record of decisions, which this build keeps at its end; power-cycle it with "
                    "'orvictl reset' to use it with this build",
                    name, length);
    }
    return strf("device %s was made by another build; power-cycle it with 'orvictl reset'", name);
}

// Runs before the platform's load-time attach (constructors with a priority run before those
// without). When the device ORVI_SYSTEM names does not exist, the attach goes to a scratch device
// instead, which main removes again: looking at a device never creates it.
__attribute__((constructor(101))) void steer_load_time_attach() {
    const char* system = std::getenv("ORVI_SYSTEM");
    if (system != nullptr && *system != 0) {
        std::snprintf(load_time_name, sizeof load_time_name, "%s", system);
    }
    // A device of another build would refuse the load: the command says why instead.
    if (host::device_exists(load_time_name) && foreign_build(load_time_name).empty()) return;
    std::snprintf(scratch_name, sizeof scratch_name, "orvictl-scratch-%ld",
                  static_cast<long>(getpid()));
    setenv("ORVI_SYSTEM", scratch_name, 1);
}

size_t page_size() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

void protect(uintptr_t address, size_t length) {
    const size_t page = page_size();
    const uintptr_t start = address & ~(page - 1);
    const size_t span = (address + length + page - 1) / page * page - start;
    if (mprotect(reinterpret_cast<void*>(start), span, PROT_READ) != 0) {
        throw tool_error(exit_usage, strf("cannot protect 0x%lx: %s", static_cast<unsigned long>(start),
                                          std::strerror(errno)));
    }
}

}  // namespace

void release_load_time_device() {
    if (scratch_name[0] == 0) return;
    host::power_cycle(scratch_name);
    // Helpers started later must not look for it; the command's own device is set on attach.
    setenv("ORVI_SYSTEM", load_time_name, 1);
}

std::string target_device(const global_options& options) {
    return options.system.empty() ? std::string(load_time_name) : options.system;
}

void attach_existing(const std::string& name) {
    if (!host::device_exists(name)) {
        throw tool_error(exit_usage, "no such device: " + name);
    }
    const std::string foreign = foreign_build(name.c_str());
    if (!foreign.empty()) throw tool_error(exit_usage, foreign);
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
