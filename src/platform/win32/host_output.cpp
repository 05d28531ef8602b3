// The Win32 host's part of text output (platform/text_output.h): the debug sink chosen by
// ORVI_DEBUG, the error device "ERR1:" on a handle, and the file operations. A file sink is
// opened for appending only (FILE_APPEND_DATA), and each line goes out in one WriteFile under the
// append lock: an exclusive lock on one byte far beyond any text, which the system drops when
// its process dies. ORVI_DEBUG=debugger hands each line to OutputDebugStringW, as the device
// does with its kernel debug print.
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/host.h"
#include "platform/platform.h"
#include "platform/text_output.h"
#include "platform/win32/host_internal.h"

using namespace host_internal;
using namespace text_output;

namespace {

// The file sink. A reload puts a new file in place; the old handle stays open (one per reload),
// so that a print running during the reload never writes to a closed handle.
std::atomic<HANDLE> debug_handle{INVALID_HANDLE_VALUE};
CRITICAL_SECTION reload_mutex;

// Wine writes to an append-only handle at the end of file it has just looked up, so two handles
// appending at once could write at the same offset and one line would be lost: the append lock
// serialises the appends of every handle and process. A lock keeps no reader out of the text.
constexpr DWORD append_lock_offset_high = 0x7FFFFFFF;

// Read access as well, which a byte-range lock and the search for a torn line need;
// FILE_WRITE_DATA stays out, or writes would no longer go to the end.
HANDLE open_append(const wchar_t* path) {
    return CreateFileW(path, FILE_APPEND_DATA | FILE_READ_DATA,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Open error devices: the handles handed out, so that a stray number is not taken for one, and
// whether each is a file the library opened (ORVI_ERRDEV) rather than standard error.
constexpr uint32_t max_error_devices = 16;
struct error_device {
    HANDLE handle;
    bool own_file;
};
error_device error_devices[max_error_devices];
CRITICAL_SECTION devices_mutex;

HANDLE handle_of(host_file file) { return reinterpret_cast<HANDLE>(file); }
host_file file_of(HANDLE handle) { return reinterpret_cast<host_file>(handle); }

void print_wide(const wide_char* line) { OutputDebugStringW(reinterpret_cast<const wchar_t*>(line)); }

struct output_init {
    output_init() {
        InitializeCriticalSection(&reload_mutex);
        InitializeCriticalSection(&devices_mutex);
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
            debug_handle.store(file, std::memory_order_release);
            debug_sink.store(sink_file, std::memory_order_release);
        }
    }
    LeaveCriticalSection(&reload_mutex);
}

}  // namespace host_internal

namespace text_output {

host_file debug_file() { return file_of(debug_handle.load(std::memory_order_acquire)); }
host_file standard_error() { return file_of(GetStdHandle(STD_ERROR_HANDLE)); }

void (*const print_to_debugger)(const wide_char* line) = print_wide;

bool error_device_file(os_handle device, host_file* file, bool* own_file) {
    if (device == os_invalid_handle || device == 0) return false;
    EnterCriticalSection(&devices_mutex);
    bool found = false;
    for (const error_device& open : error_devices) {
        if (open.handle == nullptr || reinterpret_cast<os_handle>(open.handle) != device) continue;
        *file = file_of(open.handle);
        *own_file = open.own_file;
        found = true;
    }
    LeaveCriticalSection(&devices_mutex);
    return found;
}

bool lock_appends(host_file file) {
    OVERLAPPED range{};
    range.OffsetHigh = append_lock_offset_high;
    return LockFileEx(handle_of(file), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &range) != 0;
}

void unlock_appends(host_file file) {
    OVERLAPPED range{};
    range.OffsetHigh = append_lock_offset_high;
    UnlockFileEx(handle_of(file), 0, 1, 0, &range);
}

bool file_length(host_file file, uint64_t* length) {
    LARGE_INTEGER size{};
    if (GetFileType(handle_of(file)) != FILE_TYPE_DISK || GetFileSizeEx(handle_of(file), &size) == 0) {
        return false;
    }
    *length = static_cast<uint64_t>(size.QuadPart);
    return true;
}

bool read_at(host_file file, uint64_t offset, char* data, uint32_t length) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD read = 0;
    return ReadFile(handle_of(file), data, length, &read, &at) != 0 && read == length;
}

// The append-only handle cannot set the file's end: a handle of its own with write access can,
// opened from it for this rare cut.
bool cut_file(host_file file, uint64_t length) {
    HANDLE writable = ReOpenFile(handle_of(file), GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (writable == INVALID_HANDLE_VALUE) return false;
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
    const bool cut = SetFileInformationByHandle(writable, FileEndOfFileInfo, &end, sizeof end) != 0;
    CloseHandle(writable);
    return cut;
}

bool write_line(host_file file, const char* data, uint32_t length) {
    while (length > 0) {
        DWORD written = 0;
        if (WriteFile(handle_of(file), data, length, &written, nullptr) == 0 || written == 0) return false;
        data += written;
        length -= written;
    }
    return true;
}

}  // namespace text_output

os_handle os_open_device(const wide_char* name, uint32_t, uint32_t, void*, uint32_t, uint32_t,
                         os_handle) {
    if (!is_error_device(name)) return os_invalid_handle;
    wchar_t path[MAX_PATH];
    HANDLE file = INVALID_HANDLE_VALUE;
    const bool own_file = read_environment(L"ORVI_ERRDEV", path, MAX_PATH);
    if (own_file) {
        file = open_append(path);
    } else if (DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_ERROR_HANDLE),
                               GetCurrentProcess(), &file, 0, FALSE, DUPLICATE_SAME_ACCESS) == 0) {
        file = INVALID_HANDLE_VALUE;
    }
    if (file == INVALID_HANDLE_VALUE) return os_invalid_handle;
    EnterCriticalSection(&devices_mutex);
    bool kept = false;
    for (error_device& slot : error_devices) {
        if (slot.handle != nullptr) continue;
        slot = error_device{file, own_file};
        kept = true;
        break;
    }
    LeaveCriticalSection(&devices_mutex);
    if (!kept) {
        CloseHandle(file);
        return os_invalid_handle;
    }
    return reinterpret_cast<os_handle>(file);
}

uint32_t os_close_handle(os_handle handle) {
    if (handle == os_invalid_handle || handle == 0) return 0;
    EnterCriticalSection(&devices_mutex);
    bool found = false;
    for (error_device& slot : error_devices) {
        if (reinterpret_cast<os_handle>(slot.handle) != handle) continue;
        slot = error_device{};
        found = true;
    }
    LeaveCriticalSection(&devices_mutex);
    return found && CloseHandle(reinterpret_cast<HANDLE>(handle)) != 0 ? 1 : 0;
}

host::error_device_request host::last_error_device_request() {
    received_request last = last_request();
    return {last.count, last.code, std::move(last.input)};
}
