// Text that leaves the library: the kernel debug print (sink chosen by ORVI_DEBUG) and the
// error device "ERR1:" (sink chosen by ORVI_ERRDEV). Both write each line with one write() to a
// descriptor opened for appending, so that lines of concurrent processes never interleave.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "platform/linux/host_internal.h"
#include "platform/platform.h"
#include "platform/wide_format.h"

using namespace host_internal;

namespace {

enum sink_kind : int { sink_stderr, sink_off, sink_file };

// Read by every debug print: a single load decides whether anything is formatted.
std::atomic<int> debug_sink{sink_stderr};
// The file sink. Once opened, the descriptor number stays: a new file is put in its place with
// dup3, so a print running during a reload writes to the old file or the new, never to a closed
// descriptor.
std::atomic<int> debug_fd{-1};
pthread_mutex_t reload_mutex = PTHREAD_MUTEX_INITIALIZER;

bool write_all(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t written = write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

int open_append(const char* path) {
    return open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

// Error device handles: a tag over the descriptor, so that a stray number is not taken for one.
constexpr os_handle handle_tag = 0x45520000;  // "ER"
constexpr os_handle handle_fd_mask = 0xFFFF;
constexpr uint32_t fatal_report_code = 0x220C00;

int handle_fd(os_handle handle) {
    if (handle == os_invalid_handle || (handle & ~handle_fd_mask) != handle_tag) return -1;
    return static_cast<int>(handle & handle_fd_mask);
}

// The tests' view of what the error device received (host::last_error_device_request).
pthread_mutex_t request_mutex = PTHREAD_MUTEX_INITIALIZER;
host::error_device_request last_request{};

void note_request(uint32_t code, const void* input, uint32_t input_size) {
    pthread_mutex_lock(&request_mutex);
    last_request.count += 1;
    last_request.code = code;
    if (input != nullptr) {
        last_request.input.assign(static_cast<const char*>(input), input_size);
    } else {
        last_request.input.clear();
    }
    pthread_mutex_unlock(&request_mutex);
}

bool is_error_device(const wide_char* name) {
    static const char expected[] = "ERR1:";
    if (name == nullptr) return false;
    for (uint32_t i = 0;; ++i) {
        wide_char c = name[i];
        if (c >= u'a' && c <= u'z') c = static_cast<wide_char>(c - u'a' + u'A');  // names ignore case
        if (c != static_cast<wide_char>(expected[i])) return false;
        if (c == 0) return true;
    }
}

}  // namespace

namespace host_internal {

void reload_debug_sink() {
    pthread_mutex_lock(&reload_mutex);
    const char* value = std::getenv("ORVI_DEBUG");
    if (value == nullptr || *value == 0 || std::strcmp(value, "stderr") == 0) {
        debug_sink.store(sink_stderr, std::memory_order_release);
    } else if (std::strcmp(value, "off") == 0) {
        debug_sink.store(sink_off, std::memory_order_release);
    } else {
        const int fd = open_append(value);
        if (fd < 0) {
            report_error("wce_orvi: cannot open the debug file %s (%s); debug output goes to "
                         "standard error\n",
                         value, std::strerror(errno));
            debug_sink.store(sink_stderr, std::memory_order_release);
        } else {
            const int current = debug_fd.load(std::memory_order_acquire);
            if (current < 0) {
                debug_fd.store(fd, std::memory_order_release);
            } else {
                dup3(fd, current, O_CLOEXEC);
                close(fd);
            }
            debug_sink.store(sink_file, std::memory_order_release);
        }
    }
    pthread_mutex_unlock(&reload_mutex);
}

}  // namespace host_internal

uint32_t os_debug_enabled() {
    return debug_sink.load(std::memory_order_acquire) != sink_off ? 1 : 0;
}

void os_debug_print(const wide_char* format, ...) {
    const int sink = debug_sink.load(std::memory_order_acquire);
    if (sink == sink_off) return;

    wide_char line[debug_line_chars];
    va_list args;
    va_start(args, format);
    const uint32_t length = format_debug_line(line, format, args);
    va_end(args);
    char text[debug_line_chars * 3];
    const uint32_t bytes = wide_to_utf8(line, length, text, sizeof text);
    const int fd = sink == sink_file ? debug_fd.load(std::memory_order_acquire) : STDERR_FILENO;
    write_all(fd, text, bytes);
}

os_handle os_open_device(const wide_char* name, uint32_t, uint32_t, void*, uint32_t, uint32_t,
                         os_handle) {
    if (!is_error_device(name)) return os_invalid_handle;
    const char* path = std::getenv("ORVI_ERRDEV");
    const int fd = path != nullptr && *path != 0 ? open_append(path)
                                                 : fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return os_invalid_handle;
    if (static_cast<os_handle>(fd) > handle_fd_mask) {
        close(fd);
        return os_invalid_handle;
    }
    return handle_tag | static_cast<os_handle>(fd);
}

uint32_t os_device_io_control(os_handle device, uint32_t code, const void* input,
                              uint32_t input_size, void*, uint32_t, uint32_t* returned, void*) {
    if (returned != nullptr) *returned = 0;
    const int fd = handle_fd(device);
    if (fd >= 0) note_request(code, input, input_size);
    if (fd < 0 || code != fatal_report_code || (input == nullptr && input_size != 0)) return 0;

    // The text runs to its NUL, or to the end of the input when it has none.
    const unsigned char* bytes = static_cast<const unsigned char*>(input);
    uint32_t length = 0;
    while (length < input_size / 2) {
        wide_char c;
        std::memcpy(&c, bytes + 2 * length, sizeof c);  // the input need not be aligned
        if (c == 0) break;
        ++length;
    }
    wide_char* text = static_cast<wide_char*>(std::malloc((length + 1) * sizeof(wide_char)));
    char* line = static_cast<char*>(std::malloc(length * 3 + 1));
    uint32_t written = 0;
    if (text != nullptr && line != nullptr) {
        if (length > 0) std::memcpy(text, bytes, length * sizeof(wide_char));
        uint32_t size = wide_to_utf8(text, length, line, length * 3);
        if (size == 0 || line[size - 1] != '\n') line[size++] = '\n';
        written = write_all(fd, line, size) ? 1 : 0;
    }
    std::free(line);
    std::free(text);
    return written;
}

host::error_device_request host::last_error_device_request() {
    pthread_mutex_lock(&request_mutex);
    error_device_request copy = last_request;
    pthread_mutex_unlock(&request_mutex);
    return copy;
}

uint32_t os_close_handle(os_handle handle) {
    const int fd = handle_fd(handle);
    if (fd < 0) return 0;
    return close(fd) == 0 ? 1 : 0;
}
