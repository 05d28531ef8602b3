// Small text helpers of orvictl: printf-style formatting into std::string, numbers as the user
// types them (decimal or 0x hex), sizes for people, and the tool's error type.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvictl {

// Exit codes. 1: the device's answer is no (violations found, allocation refused); 2: the
// request cannot be carried out as given (usage, malformed number, no such device, an address
// in no heap).
inline constexpr int exit_ok = 0;
inline constexpr int exit_refused = 1;
inline constexpr int exit_usage = 2;

// An error the tool reports in one line on standard error before it exits with `code`.
class tool_error : public std::runtime_error {
public:
    tool_error(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

// mingw-w64's stdio names the format its printf family follows (C99's, %zu included).
#ifdef __MINGW_PRINTF_FORMAT
#define ORVICTL_PRINTF_FORMAT __MINGW_PRINTF_FORMAT
#else
#define ORVICTL_PRINTF_FORMAT printf
#endif
std::string strf(const char* format, ...) __attribute__((format(ORVICTL_PRINTF_FORMAT, 1, 2)));

// "0x1f3"
std::string hex(uint32_t value);

// "8 MB", "1.5 KB", "100 bytes": for people, next to the exact hex value.
std::string human_size(uint64_t bytes);

// An unsigned 32-bit number in decimal ("4096") or hexadecimal with 0x ("0x1000"); nothing else
// (no sign, no spaces, no suffix).
std::optional<uint32_t> parse_number(std::string_view text);
// The same up to 64 bits (the record's event numbers).
std::optional<uint64_t> parse_number64(std::string_view text);

// parse_number, or a tool_error naming `what`.
uint32_t number_argument(const std::string& text, const char* what);
// parse_number64, or a tool_error naming `what`.
uint64_t number_argument64(const std::string& text, const char* what);

// Pads `text` with spaces to `width` characters (nothing when it is longer).
std::string pad(const std::string& text, size_t width);

// `text` as XML or HTML character data or an attribute value: & < > " escaped, and the
// characters in `dropped` left out.
std::string escape_markup(const std::string& text, const char* dropped = "");

}  // namespace orvictl
