/*
 * Opens a device's state object by its shared-memory name, maps the whole of it and locates the
 * shared state block inside, where the debug switch words are found. The view owns the mapping: a
 * successful open must be matched by close_device_view, while a failing open releases what it
 * acquired and leaves the view empty. Setting a switch runs that whole cycle by itself.
 */
#include "platform/linux/device_view.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "platform/linux/host.h"

namespace host {

namespace {

// Returns false in every case, so that a caller can report and leave in one statement; a null
// error drops the text.
bool fail(std::string* error, const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
}

}  // namespace

bool open_device_view(const std::string& system, view_access access, device_view* view,
                      std::string* error) {
    *view = device_view{};
    // device_exists also refuses names that are no device name, so the name below cannot reach
    // outside the device's own objects.
    if (!device_exists(system)) return fail(error, "no device '" + system + "'");
    const std::string name = object_name(system, "state");
    const bool writable = access == view_access::read_write;
    // No O_CREAT: a device that vanished since the test above stays vanished.
    const int fd = shm_open(name.c_str(), writable ? O_RDWR : O_RDONLY, 0);
    if (fd < 0) return fail(error, "cannot open " + name + ": " + std::strerror(errno));
    struct stat info;
    if (fstat(fd, &info) != 0 || info.st_size <= 0) {
        // The text is put together before close, which may change errno.
        const std::string why = "cannot size " + name + ": " + std::strerror(errno);
        close(fd);
        return fail(error, why);
    }
    const size_t length = static_cast<size_t>(info.st_size);
    // The kernel picks the address. The protection follows the mode of the open, since a shared
    // writable mapping needs a descriptor opened for reading and writing.
    void* mapping = mmap(nullptr, length, writable ? PROT_READ | PROT_WRITE : PROT_READ,
                         MAP_SHARED, fd, 0);
    // Kept because the close below may overwrite errno before the result of mmap is tested.
    const int map_error = errno;
    // The mapping stays valid without its descriptor.
    close(fd);
    if (mapping == MAP_FAILED) {
        return fail(error, "cannot map " + name + ": " + std::strerror(map_error));
    }
    const size_t offset = state_block_offset(mapping, length, sizeof(shared_state));
    if (offset == 0) {
        munmap(mapping, length);
        return fail(error, "device '" + system + "' was made by another build");
    }
    // This pointer lies behind the host header and cannot serve for unmapping, so the view also
    // keeps the start and length that munmap needs.
    view->state = reinterpret_cast<shared_state*>(static_cast<char*>(mapping) + offset);
    view->mapping = mapping;
    view->length = length;
    view->access = access;
    return true;
}

void close_device_view(device_view* view) {
    if (view->mapping != nullptr) munmap(view->mapping, view->length);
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

// The store lands in the shared object itself, so the switch keeps its value after this
// short-lived view is closed.
bool set_debug_switch(const std::string& system, debug_switch which, bool on) {
    device_view view;
    if (!open_device_view(system, view_access::read_write, &view)) return false;
    uint32_t* word = debug_switch_word(view.state, which);
    // Other processes of the device read the word while we write it.
    if (word != nullptr) __atomic_store_n(word, on ? 1u : 0u, __ATOMIC_SEQ_CST);
    close_device_view(&view);
    return word != nullptr;
}

}  // namespace host
