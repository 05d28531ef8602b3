// The Linux host's part of text output (platform/text_output.h): the debug sink chosen by
// ORVI_DEBUG, the error device "ERR1:" on a descriptor, and the file operations. A file sink is
// opened for appending (O_APPEND), each line is one write(), and the append lock is a POSIX
// record lock on one byte far beyond any text, held by one thread of the process at a time: the
// kernel drops it when its process dies, and a child made by fork does not inherit it.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/linux/host_internal.h"
#include "platform/host.h"
#include "platform/platform.h"
#include "platform/text_output.h"

using namespace host_internal;
using namespace text_output;

namespace {

// The file sink. Once opened, the descriptor number stays: a new file is put in its place with
// dup3, so a print running during a reload writes to the old file or the new, never to a closed
// descriptor.
std::atomic<int> debug_fd{-1};
pthread_mutex_t reload_mutex = PTHREAD_MUTEX_INITIALIZER;

// A record lock belongs to the process: the threads of one take turns for it here. A child made
// by fork while another thread appended would find it taken for good: the child gets it anew.
pthread_mutex_t append_mutex = PTHREAD_MUTEX_INITIALIZER;
struct fork_ready {
    fork_ready() {
        pthread_atfork(nullptr, nullptr, [] { pthread_mutex_init(&append_mutex, nullptr); });
    }
} const append_mutex_after_fork;
constexpr off_t append_lock_offset = 0x7FFFFFFF;  // advisory: it keeps nobody from the text

// A regular file with read access as well, for the search for a torn line (every write goes to
// the end all the same); anything else, a FIFO say, for writing only, as its readers expect.
int open_append(const char* path) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    struct stat opened {};
    if (fd < 0 || fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) return fd;
    const int readable = open(path, O_RDWR | O_APPEND | O_CLOEXEC);
    struct stat again {};
    if (readable < 0) return fd;
    if (fstat(readable, &again) != 0 || again.st_dev != opened.st_dev || again.st_ino != opened.st_ino) {
        close(readable);
        return fd;
    }
    close(fd);
    return readable;
}

// Error device handles: a tag over the descriptor, so that a stray number is not taken for one;
// the tag tells a file the library opened from standard error.
constexpr os_handle handle_tag_file = 0x45520000;    // "ER"
constexpr os_handle handle_tag_stderr = 0x45530000;  // "ES"
constexpr os_handle handle_fd_mask = 0xFFFF;

int handle_fd(os_handle handle, bool* own_file = nullptr) {
    const os_handle tag = handle & ~handle_fd_mask;
    if (handle == os_invalid_handle || (tag != handle_tag_file && tag != handle_tag_stderr)) {
        return -1;
    }
    if (own_file != nullptr) *own_file = tag == handle_tag_file;
    return static_cast<int>(handle & handle_fd_mask);
}

int fd_of(host_file file) { return static_cast<int>(file); }

bool lock_range(int fd, short type) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = append_lock_offset;
    range.l_len = 1;
    while (fcntl(fd, F_SETLKW, &range) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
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

namespace text_output {

host_file debug_file() { return static_cast<host_file>(debug_fd.load(std::memory_order_acquire)); }
host_file standard_error() { return STDERR_FILENO; }

// Linux has no debugger output; ORVI_DEBUG never chooses it here.
void (*const print_to_debugger)(const wide_char* line) = nullptr;

bool error_device_file(os_handle device, host_file* file, bool* own_file) {
    const int fd = handle_fd(device, own_file);
    if (fd < 0) return false;
    *file = static_cast<host_file>(fd);
    return true;
}

bool lock_appends(host_file file) {
    pthread_mutex_lock(&append_mutex);
    if (lock_range(fd_of(file), F_WRLCK)) return true;
    pthread_mutex_unlock(&append_mutex);
    return false;
}

void unlock_appends(host_file file) {
    lock_range(fd_of(file), F_UNLCK);
    pthread_mutex_unlock(&append_mutex);
}

bool file_length(host_file file, uint64_t* length) {
    struct stat status {};
    if (fstat(fd_of(file), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    *length = static_cast<uint64_t>(status.st_size);
    return true;
}

bool read_at(host_file file, uint64_t offset, char* data, uint32_t length) {
    return pread(fd_of(file), data, length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length);
}

bool cut_file(host_file file, uint64_t length) {
    return ftruncate(fd_of(file), static_cast<off_t>(length)) == 0;
}

bool write_line(host_file file, const char* data, uint32_t length) {
    while (length > 0) {
        const ssize_t written = write(fd_of(file), data, length);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        length -= static_cast<uint32_t>(written);
    }
    return true;
}

}  // namespace text_output

os_handle os_open_device(const wide_char* name, uint32_t, uint32_t, void*, uint32_t, uint32_t,
                         os_handle) {
    if (!is_error_device(name)) return os_invalid_handle;
    const char* path = std::getenv("ORVI_ERRDEV");
    const bool own_file = path != nullptr && *path != 0;
    const int fd = own_file ? open_append(path) : fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return os_invalid_handle;
    if (static_cast<os_handle>(fd) > handle_fd_mask) {
        close(fd);
        return os_invalid_handle;
    }
    return (own_file ? handle_tag_file : handle_tag_stderr) | static_cast<os_handle>(fd);
}

uint32_t os_close_handle(os_handle handle) {
    const int fd = handle_fd(handle);
    if (fd < 0) return 0;
    // Not while a thread appends: closing any descriptor of a file drops the process's record
    // lock on it.
    pthread_mutex_lock(&append_mutex);
    const bool closed = close(fd) == 0;
    pthread_mutex_unlock(&append_mutex);
    return closed ? 1 : 0;
}

host::error_device_request host::last_error_device_request() {
    received_request last = last_request();
    return {last.count, last.code, std::move(last.input)};
}
