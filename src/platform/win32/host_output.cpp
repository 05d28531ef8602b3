// Text that leaves the library: the kernel debug print (sink chosen by ORVI_DEBUG) and the
// error device "ERR1:" (sink chosen by ORVI_ERRDEV). A file sink is opened for appending only
// (FILE_APPEND_DATA), and each line goes out in one WriteFile under a lock on the file, so that
// lines of concurrent processes never interleave nor overwrite each other. ORVI_DEBUG=debugger
// hands each line to OutputDebugStringW, as the device does with its kernel debug print.
#include <windows.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "platform/wide_format.h"
#include "platform/win32/host_internal.h"

using namespace host_internal;

namespace {

enum sink_kind : int { sink_stderr, sink_off, sink_file, sink_debugger };

// Read by every debug print: a single load decides whether anything is formatted.
std::atomic<int> debug_sink{sink_stderr};
// The file sink. A reload puts a new file in place; the old handle stays open (one per reload),
// so that a print running during the reload never writes to a closed handle.
std::atomic<HANDLE> debug_file{INVALID_HANDLE_VALUE};
CRITICAL_SECTION reload_mutex;

bool write_all(HANDLE file, const char* data, uint32_t length) {
    DWORD written = 0;
    return WriteFile(file, data, length, &written, nullptr) != 0 && written == length;
}

// Wine writes to an append-only handle at the end of file it has just looked up, so two handles
// appending at once can write at the same offset and one line is lost. An exclusive lock on one
// byte far beyond any text serialises the appends of every handle and process, and keeps no
// reader out of the text. A handle that takes no lock (console, pipe) is written all the same.
constexpr DWORD append_lock_offset_high = 0x7FFFFFFF;

bool append_line(HANDLE file, const char* data, uint32_t length) {
    OVERLAPPED range{};
    range.OffsetHigh = append_lock_offset_high;
    const bool locked = LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &range) != 0;
    const bool written = write_all(file, data, length);
    if (locked) UnlockFileEx(file, 0, 1, 0, &range);
    return written;
}

// Read access as well, which a byte-range lock needs; FILE_WRITE_DATA stays out, or writes
// would no longer go to the end.
HANDLE open_append(const wchar_t* path) {
    return CreateFileW(path, FILE_APPEND_DATA | FILE_READ_DATA,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

constexpr uint32_t fatal_report_code = 0x220C00;

// Open error devices: the handles handed out, so that a stray number is not taken for one.
constexpr uint32_t max_error_devices = 16;
HANDLE error_devices[max_error_devices];
CRITICAL_SECTION request_mutex;
host::error_device_request last_request{};

bool is_open_error_device(os_handle device) {
    if (device == os_invalid_handle || device == 0) return false;
    EnterCriticalSection(&request_mutex);
    bool found = false;
    for (HANDLE open : error_devices) found = found || reinterpret_cast<os_handle>(open) == device;
    LeaveCriticalSection(&request_mutex);
    return found;
}

void note_request(uint32_t code, const void* input, uint32_t input_size) {
    EnterCriticalSection(&request_mutex);
    last_request.count += 1;
    last_request.code = code;
    if (input != nullptr) {
        last_request.input.assign(static_cast<const char*>(input), input_size);
    } else {
        last_request.input.clear();
    }
    LeaveCriticalSection(&request_mutex);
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

struct output_init {
    output_init() {
        InitializeCriticalSection(&reload_mutex);
        InitializeCriticalSection(&request_mutex);
    }
} const output_ready [[gnu::init_priority(101)]];

}  // namespace

namespace host_internal {

void reload_debug_sink() {
    EnterCriticalSection(&reload_mutex);
    wchar_t value[MAX_PATH];
    if (!read_environment(L"ORVI_DEBUG", value, MAX_PATH) || std::wcscmp(value, L"stderr") == 0) {
        debug_sink.store(sink_stderr, std::memory_order_release);
    } else if (std::wcscmp(value, L"off") == 0) {
        debug_sink.store(sink_off, std::memory_order_release);
    } else if (std::wcscmp(value, L"debugger") == 0) {
        debug_sink.store(sink_debugger, std::memory_order_release);
    } else {
        HANDLE file = open_append(value);
        if (file == INVALID_HANDLE_VALUE) {
            report_error("wce_orvi: cannot open the debug file %ls (error %lu); debug output goes "
                         "to standard error\n",
                         value, GetLastError());
            debug_sink.store(sink_stderr, std::memory_order_release);
        } else {
            debug_file.store(file, std::memory_order_release);
            debug_sink.store(sink_file, std::memory_order_release);
        }
    }
    LeaveCriticalSection(&reload_mutex);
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
    if (sink == sink_debugger) {
        OutputDebugStringW(reinterpret_cast<const wchar_t*>(line));
        return;
    }
    char text[debug_line_chars * 3];
    const uint32_t bytes = wide_to_utf8(line, length, text, sizeof text);
    if (sink == sink_file) {
        append_line(debug_file.load(std::memory_order_acquire), text, bytes);
    } else {
        write_all(GetStdHandle(STD_ERROR_HANDLE), text, bytes);
    }
}

os_handle os_open_device(const wide_char* name, uint32_t, uint32_t, void*, uint32_t, uint32_t,
                         os_handle) {
    if (!is_error_device(name)) return os_invalid_handle;
    wchar_t path[MAX_PATH];
    HANDLE file = INVALID_HANDLE_VALUE;
    if (read_environment(L"ORVI_ERRDEV", path, MAX_PATH)) {
        file = open_append(path);
    } else if (DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_ERROR_HANDLE),
                               GetCurrentProcess(), &file, 0, FALSE, DUPLICATE_SAME_ACCESS) == 0) {
        file = INVALID_HANDLE_VALUE;
    }
    if (file == INVALID_HANDLE_VALUE) return os_invalid_handle;
    EnterCriticalSection(&request_mutex);
    bool kept = false;
    for (HANDLE& slot : error_devices) {
        if (slot != nullptr) continue;
        slot = file;
        kept = true;
        break;
    }
    LeaveCriticalSection(&request_mutex);
    if (!kept) {
        CloseHandle(file);
        return os_invalid_handle;
    }
    return reinterpret_cast<os_handle>(file);
}

uint32_t os_device_io_control(os_handle device, uint32_t code, const void* input,
                              uint32_t input_size, void*, uint32_t, uint32_t* returned, void*) {
    if (returned != nullptr) *returned = 0;
    const bool open = is_open_error_device(device);
    if (open) note_request(code, input, input_size);
    if (!open || code != fatal_report_code || (input == nullptr && input_size != 0)) return 0;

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
        written = append_line(reinterpret_cast<HANDLE>(device), line, size) ? 1 : 0;
    }
    std::free(line);
    std::free(text);
    return written;
}

host::error_device_request host::last_error_device_request() {
    EnterCriticalSection(&request_mutex);
    error_device_request copy = last_request;
    LeaveCriticalSection(&request_mutex);
    return copy;
}

uint32_t os_close_handle(os_handle handle) {
    if (handle == os_invalid_handle || handle == 0) return 0;
    EnterCriticalSection(&request_mutex);
    bool found = false;
    for (HANDLE& slot : error_devices) {
        if (reinterpret_cast<os_handle>(slot) != handle) continue;
        slot = nullptr;
        found = true;
    }
    LeaveCriticalSection(&request_mutex);
    return found && CloseHandle(reinterpret_cast<HANDLE>(handle)) != 0 ? 1 : 0;
}
