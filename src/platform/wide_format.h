// Formatting and conversion of the device's wide (16-bit) text, with no OS call, so that every
// platform of the library can share it.
//
// Conversions, as the device's printf understands them:
//   %d %i     signed 32-bit          %u        unsigned 32-bit
//   %x %X     unsigned 32-bit hex    %o        unsigned 32-bit octal
//   %c        wide character         %hc       narrow character
//   %s %ls %ws  wide string          %hs %S    narrow string (each byte widened as Latin-1)
//   %p        pointer, upper-case hex, at least 8 digits
//   %%        a percent sign
// with the flags - + space # 0, a width and a precision (digits or *), and the sizes h
// (16-bit integer, narrow string or character), l (32-bit, as on the device; wide string or
// character), w (wide) and ll or I64 (64-bit integer). Integer arguments are read as 32-bit
// unsigned words and cast, as the device passes them. A null string prints "(null)". Any other
// conversion is copied as it stands and consumes no argument.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

// Formats `format` into `buffer` of `capacity` characters. The text is cut to fit (never in the
// middle of a surrogate pair) and always ends with a NUL when capacity is at least 1. Returns the
// number of characters written, the NUL not counted. `cut`, when not null, tells whether the text
// was cut.
uint32_t wide_vformat(wide_char* buffer, uint32_t capacity, const wide_char* format,
                      va_list args, bool* cut);

// Characters of one line of the kernel debug print, the NUL included.
inline constexpr uint32_t debug_line_chars = 1024;

// Formats one debug line into `line` of debug_line_chars characters, as wide_vformat does; a line
// cut to fit still ends with "\r\n", so that the next one does not run into it. Returns the
// characters written.
uint32_t format_debug_line(wide_char* line, const wide_char* format, va_list args);

// Number of characters of a NUL-terminated wide string.
uint32_t wide_length(const wide_char* text);

// Converts `length` UTF-16 characters of `text` to UTF-8 into `out` of `capacity` bytes, cut at
// a character boundary; a lone surrogate becomes U+FFFD. Adds no NUL. Returns the bytes written.
// Three bytes per input character are always enough.
uint32_t wide_to_utf8(const wide_char* text, uint32_t length, char* out, uint32_t capacity);

// Narrows a name of plain printable ASCII (a library or entry point name) into `out` of
// `capacity` bytes, NUL-terminated; false for an empty name, one that does not fit, or any other
// character.
bool narrow_name(const wide_char* name, char* out, size_t capacity);
