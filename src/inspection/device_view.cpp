/*
 * Maps a device's state object, finds the shared state block behind the host header and lets tools
 * read it or change its debug switches. A view pairs the block pointer with the mapping that keeps
 * it valid, so the pointer must not be used after the close. Setting a switch opens a read-write
 * view, stores one word and closes the view again.
 */
#include "inspection/device_view.h"

#include <initializer_list>

namespace inspection {

// The view is reset without being unmapped, so an open one must be closed before it is passed
// here. On failure it stays closed.
bool open_device_view(const std::string& system, view_access access, device_view* view,
                      std::string* error) {
    *view = device_view{};
    host::state_object_mapping mapping;
    if (!host::map_state_object(system, access == view_access::read_write, &mapping, error)) {
        return false;
    }
    // The block lies behind a header, so a valid offset is never 0, and 0 can mean a mismatched
    // header or length.
    const size_t offset =
        host::state_block_offset(mapping.address, mapping.length, sizeof(shared_state));
    if (offset == 0) {
        // A block shorter than this build's ends before the record of decisions, which lies last.
        const bool older = mapping.length < sizeof(shared_state);
        host::unmap_state_object(&mapping);
        if (error != nullptr) {
            *error = "device '" + system + "' was made by " +
                     (older ? "an older build, whose state block ends before the record of decisions "
                              "that this build keeps at its end; power-cycle it ('orvictl reset')"
                            : "another build, whose state block this build cannot read; power-cycle it "
                              "('orvictl reset')");
        }
        return false;
    }
    view->state = reinterpret_cast<shared_state*>(static_cast<char*>(mapping.address) + offset);
    view->mapping = mapping;
    view->access = access;
    return true;
}

void close_device_view(device_view* view) {
    host::unmap_state_object(&view->mapping);
    *view = device_view{};
}

const char* debug_switch_name(debug_switch which) {
    switch (which) {
        case debug_switch::snap_on_alloc: return "snap_on_alloc";
        case debug_switch::snap_on_free: return "snap_on_free";
        case debug_switch::snap_after_free: return "snap_after_free";
    }
    return "";
}

bool debug_switch_from_name(const std::string& name, debug_switch* which) {
    // Names are matched through debug_switch_name, so a new switch needs a case there and a place
    // in this list.
    for (debug_switch candidate : {debug_switch::snap_on_alloc, debug_switch::snap_on_free,
                                   debug_switch::snap_after_free}) {
        if (name == debug_switch_name(candidate)) {
            *which = candidate;
            return true;
        }
    }
    return false;
}

uint32_t* debug_switch_word(shared_state* state, debug_switch which) {
    switch (which) {
        case debug_switch::snap_on_alloc: return &state->switches.snap_on_alloc;
        case debug_switch::snap_on_free: return &state->switches.snap_on_free;
        case debug_switch::snap_after_free: return &state->switches.snap_after_free;
    }
    return nullptr;
}

bool set_debug_switch(const std::string& system, debug_switch which, bool on) {
    device_view view;
    if (!open_device_view(system, view_access::read_write, &view)) return false;
    uint32_t* word = debug_switch_word(view.state, which);
    // Other processes of the device read the word while we write it.
    if (word != nullptr) __atomic_store_n(word, on ? 1u : 0u, __ATOMIC_SEQ_CST);
    // The stored value outlasts the mapping; `word` dangles from here on and is only compared with
    // null.
    close_device_view(&view);
    return word != nullptr;
}

}  // namespace inspection
