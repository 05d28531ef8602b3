// A debugger's view of a simulated device: its shared state block, mapped from the device's state
// object wherever the kernel puts it. Opening a view neither attaches the calling process to the
// device as a client of the library nor creates anything; a device that does not exist cannot be
// viewed. The block holds no pointers, so it reads the same at any address, also in a process
// that is attached to some device and has its own block at its fixed address.
//
// The library never sets its debug switches; tools (orvictl, the tests) set them through here.
// Not part of the library: only the tools and the tests link this layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "heap_manager/shared_state.h"
#include "platform/host.h"

namespace inspection {

enum class view_access { read_only, read_write };

struct device_view {
    shared_state* state = nullptr;  // the device's block; null while the view is not open
    host::state_object_mapping mapping;  // the whole state object, host header included
    view_access access = view_access::read_only;
};

// Maps the state object of device `system`. False when the device does not exist, was made by
// another build, or cannot be opened with `access`; `error` (when given) then says why. A
// read-only view maps the block without write permission: a store through it faults.
bool open_device_view(const std::string& system, view_access access, device_view* view,
                      std::string* error = nullptr);

// Unmaps an open view and leaves it closed; a closed view is left alone.
void close_device_view(device_view* view);

enum class debug_switch : uint32_t { snap_on_alloc, snap_on_free, snap_after_free };

// "snap_on_alloc", "snap_on_free", "snap_after_free".
const char* debug_switch_name(debug_switch which);
// The switch named `name` (as debug_switch_name gives it); false for any other name.
bool debug_switch_from_name(const std::string& name, debug_switch* which);

// The word of switch `which` in `state`.
uint32_t* debug_switch_word(shared_state* state, debug_switch which);

// Sets (1) or clears (0) switch `which` of device `system` through a read-write view. False
// when the device cannot be viewed for writing.
bool set_debug_switch(const std::string& system, debug_switch which, bool on);

}  // namespace inspection
