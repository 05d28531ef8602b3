// A debugger's mapping of a device's state object, for the tools' view of its shared state block.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/host.h"

namespace host {

namespace {

bool fail(std::string* error, const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
}

}  // namespace

bool map_state_object(const std::string& system, bool writable, state_object_mapping* mapping,
                      std::string* error) {
    *mapping = state_object_mapping{};
    // device_exists also refuses names that are no device name, so the name below cannot reach
    // outside the device's own objects.
    if (!device_exists(system)) return fail(error, "no device '" + system + "'");
    const std::string name = object_name(system, "state");
    // No O_CREAT: a device that vanished since the test above stays vanished.
    const int fd = shm_open(name.c_str(), writable ? O_RDWR : O_RDONLY, 0);
    if (fd < 0) return fail(error, "cannot open " + name + ": " + std::strerror(errno));
    struct stat info;
    if (fstat(fd, &info) != 0 || info.st_size <= 0) {
        const std::string why = "cannot size " + name + ": " + std::strerror(errno);
        close(fd);
        return fail(error, why);
    }
    const size_t length = static_cast<size_t>(info.st_size);
    void* address = mmap(nullptr, length, writable ? PROT_READ | PROT_WRITE : PROT_READ,
                         MAP_SHARED, fd, 0);
    const int map_error = errno;
    close(fd);
    if (address == MAP_FAILED) {
        return fail(error, "cannot map " + name + ": " + std::strerror(map_error));
    }
    mapping->address = address;
    mapping->length = length;
    return true;
}

void unmap_state_object(state_object_mapping* mapping) {
    if (mapping->address != nullptr) munmap(mapping->address, mapping->length);
    *mapping = state_object_mapping{};
}

}  // namespace host
