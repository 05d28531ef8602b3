#include "platform/text_output.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "platform/wide_format.h"

namespace text_output {

std::atomic<int> debug_sink{sink_stderr};

namespace {

// The OS stops the write of a process killed in it between two pages of the file, so a torn
// line ends on a page boundary. (A line that the library prints without a newline, as the
// start-up failure's text ending in "/r/n" is, stays, unless it happens to end there.)
constexpr uint64_t torn_write_boundary = 4096;
// A torn line is at most one line long; one of the error device may be long, so the search for
// its start goes back this far at most. Beyond it, the torn line is ended instead of cut.
constexpr uint64_t torn_search_bytes = uint64_t{1} << 20;
constexpr uint32_t search_chunk = 4096;

// Under the file's append lock: a tail without its newline that ends on a page boundary is a line
// whose writer died in its write, cut off back to the end of the last whole line.
void cut_torn_tail(host_file file) {
    uint64_t length = 0;
    char last = '\n';
    if (!file_length(file, &length) || length == 0 || length % torn_write_boundary != 0 ||
        !read_at(file, length - 1, &last, 1) || last == '\n') {
        return;
    }
    char chunk[search_chunk];
    uint64_t end = length - 1;
    while (end > 0 && length - end < torn_search_bytes) {
        const uint32_t take = end < search_chunk ? static_cast<uint32_t>(end) : search_chunk;
        const uint64_t from = end - take;
        if (!read_at(file, from, chunk, take)) return;
        for (uint32_t i = take; i > 0; --i) {
            if (chunk[i - 1] == '\n') {
                cut_file(file, from + i);
                return;
            }
        }
        end = from;
    }
    if (end == 0) {
        cut_file(file, 0);
    } else {
        write_line(file, "\n", 1);
    }
}

// What the error device received (last_request). Taken
// rarely and briefly: a spin on a flag needs nothing from the host.
std::atomic_flag request_guard = ATOMIC_FLAG_INIT;
received_request last_received{};

struct request_lock {
    request_lock() {
        while (request_guard.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~request_lock() { request_guard.clear(std::memory_order_release); }
};

void note_request(uint32_t code, const void* input, uint32_t input_size) {
    const request_lock held;
    last_received.count += 1;
    last_received.code = code;
    if (input != nullptr) {
        last_received.input.assign(static_cast<const char*>(input), input_size);
    } else {
        last_received.input.clear();
    }
}

constexpr uint32_t fatal_report_code = 0x220C00;

}  // namespace

bool append_line(host_file file, const char* line, uint32_t length, bool own_file) {
    const bool locked = lock_appends(file);
    if (locked && own_file) cut_torn_tail(file);
    const bool written = write_line(file, line, length);
    if (locked) unlock_appends(file);
    return written;
}

received_request last_request() {
    const request_lock held;
    return last_received;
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

}  // namespace text_output

using namespace text_output;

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
        print_to_debugger(line);
        return;
    }
    char text[debug_line_chars * 3];
    const uint32_t bytes = wide_to_utf8(line, length, text, sizeof text);
    if (sink == sink_file) {
        append_line(debug_file(), text, bytes, true);
    } else {
        write_line(standard_error(), text, bytes);
    }
}

uint32_t os_device_io_control(os_handle device, uint32_t code, const void* input,
                              uint32_t input_size, void*, uint32_t, uint32_t* returned, void*) {
    if (returned != nullptr) *returned = 0;
    host_file file = 0;
    bool own_file = false;
    const bool open = error_device_file(device, &file, &own_file);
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
        written = append_line(file, line, size, own_file) ? 1 : 0;
    }
    std::free(line);
    std::free(text);
    return written;
}

