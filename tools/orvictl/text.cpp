/*
 * Turns values into text for output and user-typed text into numbers. Formatting goes through
 * strf, which the hex, size and error texts build on. Both number widths share one parsing
 * template that returns an empty optional on bad input; the argument variants turn that into a
 * tool_error carrying exit_usage, so a caller picks between testing a result and letting an
 * exception rise. No state is kept between calls.
 */
#include "text.h"

#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace orvictl {

std::string strf(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    va_list copy;
    // The measuring pass uses up the list it is given, so it runs on a copy and leaves the
    // original for the writing pass.
    va_copy(copy, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (length > 0) {
        // One extra byte gives vsnprintf room for its terminator; the second resize drops it
        // again.
        text.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, arguments);
        text.resize(static_cast<size_t>(length));
    }
    va_end(arguments);
    return text;
}

std::string hex(uint32_t value) { return strf("0x%x", value); }

std::string human_size(uint64_t bytes) {
    struct unit {
        uint64_t size;
        const char* name;
    };
    // Largest first, so the first unit that fits wins: 1536 skips GB and MB, is no whole number of
    // KB, and gives "1.5 KB".
    static constexpr unit units[] = {{1u << 30, "GB"}, {1u << 20, "MB"}, {1u << 10, "KB"}};
    for (const unit& u : units) {
        if (bytes < u.size) continue;
        if (bytes % u.size == 0) return strf("%llu %s", static_cast<unsigned long long>(bytes / u.size), u.name);
        return strf("%.1f %s", static_cast<double>(bytes) / static_cast<double>(u.size), u.name);
    }
    return strf("%llu bytes", static_cast<unsigned long long>(bytes));
}

namespace {

template <typename number>
std::optional<number> parse_unsigned(std::string_view text) {
    int base = 10;
    // A bare "0x" stays decimal and is then rejected at the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return std::nullopt;
    // from_chars takes no sign, prefix or blank for unsigned types, so only digits pass.
    number value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // Overflow sets error; trailing characters, as in "12k", leave end short of the text's end.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

template <typename number>
number unsigned_argument(const std::string& text, const char* what, const char* largest) {
    const std::optional<number> value = parse_unsigned<number>(text);
    if (!value) {
        throw tool_error(exit_usage, strf("malformed number for %s: '%s' (give decimal, or hex with 0x, up to %s)",
                                          what, text.c_str(), largest));
    }
    return *value;
}

}  // namespace

std::optional<uint32_t> parse_number(std::string_view text) { return parse_unsigned<uint32_t>(text); }
std::optional<uint64_t> parse_number64(std::string_view text) { return parse_unsigned<uint64_t>(text); }

uint32_t number_argument(const std::string& text, const char* what) {
    return unsigned_argument<uint32_t>(text, what, "0xffffffff");
}

uint64_t number_argument64(const std::string& text, const char* what) {
    return unsigned_argument<uint64_t>(text, what, "0xffffffffffffffff");
}

std::string pad(const std::string& text, size_t width) {
    // The comparison comes first because the unsigned subtraction would wrap for a longer text.
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string escape_markup(const std::string& text, const char* dropped) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default:
                // strchr also matches the terminator of dropped, so a NUL character is left out
                // whatever dropped holds.
                if (std::strchr(dropped, c) == nullptr) out += c;
        }
    }
    return out;
}

}  // namespace orvictl
