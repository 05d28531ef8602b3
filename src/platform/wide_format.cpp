/*
 * Formats printf-style text into a bounded wide-character buffer, and measures wide text or turns
 * it into UTF-8 or plain ASCII. The formatter parses one conversion at a time and hands it to a
 * helper for numbers, strings or characters. The helpers write through one output record, whose
 * bound check and sticky cut flag end the work once the buffer is full. The debug-line and
 * platform formatting entry points are thin wrappers around that formatter.
 */
#include "platform/wide_format.h"

#include <type_traits>

namespace {

bool is_high_surrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(uint32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// The output buffer. One character is always kept back for the NUL.
struct wide_out {
    wide_char* data;
    uint32_t capacity;
    uint32_t length;
    bool cut;
};

// After the first character that does not fit, nothing more is accepted, so the output is always a
// prefix of the full text, less a split pair's high half. With capacity 4, three characters fit;
// with capacity 0 or 1, none do.
void put(wide_out& out, wide_char c) {
    if (out.cut) return;
    if (out.length + 1 < out.capacity) {
        out.data[out.length++] = c;
        return;
    }
    // Half a surrogate pair is not a character: drop the high half whose partner did not fit.
    if (out.length > 0 && is_high_surrogate(out.data[out.length - 1]) && is_low_surrogate(c)) {
        --out.length;
    }
    out.cut = true;
}

void put_repeat(wide_out& out, wide_char c, int32_t count) {
    for (int32_t i = 0; i < count && !out.cut; ++i) put(out, c);
}

enum : uint32_t {
    flag_left = 1,
    flag_plus = 2,
    flag_space = 4,
    flag_alt = 8,
    flag_zero = 16,
};

enum size_mod { size_default, size_short, size_long, size_wide, size_64 };

struct conversion {
    uint32_t flags;
    int32_t width;      // 0 when none
    int32_t precision;  // -1 when none
    size_mod size;
};

void put_integer(wide_out& out, const conversion& conv, uint64_t magnitude, bool negative,
                 uint32_t base, bool upper) {
    // Large enough for the longest case, a 64-bit value in octal, which takes 22 digits.
    wide_char digits[24];
    int32_t count = 0;
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // Digits come out lowest first and are written in reverse below. Zero yields no digit here:
    // the default precision of 1 supplies its "0", while an explicit precision of 0 prints no
    // digits for it.
    for (uint64_t v = magnitude; v != 0; v /= base) digits[count++] = static_cast<wide_char>(set[v % base]);

    int32_t precision = conv.precision < 0 ? 1 : conv.precision;
    int32_t zeros = precision > count ? precision - count : 0;
    // The alternate form of octal only asks for a leading zero when there is none.
    if (base == 8 && (conv.flags & flag_alt) && zeros == 0 && (count == 0 || digits[count - 1] != u'0')) {
        zeros = 1;
    }

    wide_char prefix[2];
    int32_t prefix_length = 0;
    if (negative) {
        prefix[prefix_length++] = u'-';
    } else if (conv.flags & flag_plus) {
        prefix[prefix_length++] = u'+';
    } else if (conv.flags & flag_space) {
        prefix[prefix_length++] = u' ';
    }
    if (base == 16 && (conv.flags & flag_alt) && magnitude != 0) {
        prefix[prefix_length++] = u'0';
        prefix[prefix_length++] = upper ? u'X' : u'x';
    }

    int32_t body = prefix_length + zeros + count;
    int32_t pad = conv.width > body ? conv.width - body : 0;
    // Left alignment or an explicit precision overrides the 0 flag, and the padding is then
    // spaces.
    bool zero_pad = (conv.flags & flag_zero) && !(conv.flags & flag_left) && conv.precision < 0;
    if (zero_pad) {
        // Padding turned into zeros goes between sign and digits. "%06d" with -42 has a body of 3
        // and a pad of 3, and gives "-00042".
        zeros += pad;
        pad = 0;
    }

    if (!(conv.flags & flag_left)) put_repeat(out, u' ', pad);
    for (int32_t i = 0; i < prefix_length; ++i) put(out, prefix[i]);
    put_repeat(out, u'0', zeros);
    while (count > 0) put(out, digits[--count]);
    if (conv.flags & flag_left) put_repeat(out, u' ', pad);
}

template <typename Char>
void put_string(wide_out& out, const conversion& conv, const Char* text) {
    static const char null_text[] = "(null)";
    if (text == nullptr) {
        put_string(out, conv, null_text);
        return;
    }
    int32_t length = 0;
    while (text[length] != 0 && (conv.precision < 0 || length < conv.precision)) ++length;
    int32_t pad = conv.width > length ? conv.width - length : 0;
    if (!(conv.flags & flag_left)) put_repeat(out, u' ', pad);
    for (int32_t i = 0; i < length; ++i) {
        // Narrow text is widened byte by byte.
        put(out, static_cast<wide_char>(static_cast<typename std::make_unsigned<Char>::type>(text[i])));
    }
    if (conv.flags & flag_left) put_repeat(out, u' ', pad);
}

void put_char(wide_out& out, const conversion& conv, wide_char c) {
    int32_t pad = conv.width > 1 ? conv.width - 1 : 0;
    if (!(conv.flags & flag_left)) put_repeat(out, u' ', pad);
    put(out, c);
    if (conv.flags & flag_left) put_repeat(out, u' ', pad);
}

// Reads digits; saturates far beyond any useful width.
int32_t read_number(const wide_char*& p) {
    int32_t value = 0;
    while (*p >= u'0' && *p <= u'9') {
        // The test before the multiplication keeps the value below 1000000, so it cannot overflow.
        // Further digits are still consumed, or they would be taken for the rest of the
        // conversion: "1234567" gives 123456.
        if (value < 100000) value = value * 10 + (*p - u'0');
        ++p;
    }
    return value;
}

}  // namespace

// Returns the characters written without the NUL, not the length the full text would have had;
// `cut`, which may be null, tells whether text was lost. A null format gives an empty string. With
// capacity 0 the buffer is not touched.
uint32_t wide_vformat(wide_char* buffer, uint32_t capacity, const wide_char* format,
                      va_list args, bool* cut) {
    wide_out out{buffer, capacity, 0, false};
    va_list ap;
    // Arguments are drawn from a copy, which needs its own va_end.
    va_copy(ap, args);
    const wide_char* p = format;
    while (p != nullptr && *p != 0 && !out.cut) {
        if (*p != u'%') {
            put(out, *p++);
            continue;
        }
        const wide_char* start = p++;
        conversion conv{0, 0, -1, size_default};
        for (;; ++p) {
            if (*p == u'-') conv.flags |= flag_left;
            else if (*p == u'+') conv.flags |= flag_plus;
            else if (*p == u' ') conv.flags |= flag_space;
            else if (*p == u'#') conv.flags |= flag_alt;
            else if (*p == u'0') conv.flags |= flag_zero;
            else break;
        }
        if (*p == u'*') {
            ++p;
            conv.width = static_cast<int32_t>(va_arg(ap, unsigned int));
            if (conv.width < 0) {
                conv.flags |= flag_left;
                // A negative width from an argument means left alignment. INT32_MIN has no
                // positive counterpart in 32 bits, so it counts as no width.
                conv.width = conv.width == INT32_MIN ? 0 : -conv.width;
            }
        } else {
            conv.width = read_number(p);
        }
        if (*p == u'.') {
            ++p;
            if (*p == u'*') {
                ++p;
                conv.precision = static_cast<int32_t>(va_arg(ap, unsigned int));
                if (conv.precision < 0) conv.precision = -1;
            } else {
                // A dot with no digits after it reads as precision 0, which differs from no
                // precision (-1).
                conv.precision = read_number(p);
            }
        }
        if (*p == u'h') {
            conv.size = size_short;
            ++p;
            if (*p == u'h') ++p;
        } else if (*p == u'l') {
            // A single l, like w, leaves integers at 32 bits, as long is on Windows. The 64-bit
            // arguments are read only for ll and I64. For text, l matters to S alone.
            conv.size = size_long;
            ++p;
            if (*p == u'l') {
                conv.size = size_64;
                ++p;
            }
        } else if (*p == u'w') {
            conv.size = size_wide;
            ++p;
        } else if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') {
            conv.size = size_64;
            p += 3;
        }

        wide_char kind = *p;
        // The terminator is never stepped over: a format that ends in a lone "%" copies that "%"
        // through the default case, and the loop then ends.
        if (kind != 0) ++p;
        switch (kind) {
        case u'%':
            put(out, u'%');
            break;
        case u'd':
        case u'i': {
            int64_t value;
            // Variadic arguments narrower than int arrive promoted, so short values are read at
            // full size and then cut to 16 bits: 0xFFFF prints as -1 under "%hd".
            if (conv.size == size_64) value = static_cast<int64_t>(va_arg(ap, unsigned long long));
            else if (conv.size == size_short) value = static_cast<int16_t>(va_arg(ap, unsigned int));
            else value = static_cast<int32_t>(va_arg(ap, unsigned int));
            // Negating in unsigned arithmetic keeps the most negative 64-bit value defined; its
            // magnitude is 2^63.
            uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
            put_integer(out, conv, magnitude, value < 0, 10, false);
            break;
        }
        case u'u':
        case u'x':
        case u'X':
        case u'o': {
            uint64_t value;
            if (conv.size == size_64) value = va_arg(ap, unsigned long long);
            else if (conv.size == size_short) value = static_cast<uint16_t>(va_arg(ap, unsigned int));
            else value = va_arg(ap, unsigned int);
            uint32_t base = kind == u'u' ? 10 : kind == u'o' ? 8 : 16;
            put_integer(out, conv, value, false, base, kind == u'X');
            break;
        }
        case u'p': {
            conversion pointer = conv;
            // At least eight digits, more when the address needs them: 0x1234 prints as 00001234.
            // A set precision also turns zero padding off, so extra width is filled with spaces.
            if (pointer.precision < 8) pointer.precision = 8;
            pointer.flags &= ~static_cast<uint32_t>(flag_alt);
            put_integer(out, pointer, reinterpret_cast<uintptr_t>(va_arg(ap, void*)), false, 16, true);
            break;
        }
        case u'c':
            if (conv.size == size_short) put_char(out, conv, static_cast<unsigned char>(va_arg(ap, int)));
            else put_char(out, conv, static_cast<wide_char>(va_arg(ap, int)));
            break;
        // Plain s takes wide text and plain S narrow text, as in the wide printf functions of the
        // Microsoft C runtime. The h modifier makes s narrow; l or w makes S wide.
        case u's':
            if (conv.size == size_short) put_string(out, conv, va_arg(ap, const char*));
            else put_string(out, conv, va_arg(ap, const wide_char*));
            break;
        case u'S':
            if (conv.size == size_long || conv.size == size_wide) put_string(out, conv, va_arg(ap, const wide_char*));
            else put_string(out, conv, va_arg(ap, const char*));
            break;
        default:
            // Not a conversion of ours: copy it as written.
            for (const wide_char* q = start; q < p; ++q) put(out, *q);
            break;
        }
    }
    va_end(ap);
    // put keeps the length below a nonzero capacity, so the NUL has room.
    if (capacity > 0) buffer[out.length] = 0;
    if (cut != nullptr) *cut = out.cut;
    return out.length;
}

uint32_t wide_length(const wide_char* text) {
    uint32_t length = 0;
    if (text != nullptr) {
        while (text[length] != 0) ++length;
    }
    return length;
}

// Returns the bytes written and adds no NUL. `length` counts wide characters, so a surrogate pair
// counts as two.
uint32_t wide_to_utf8(const wide_char* text, uint32_t length, char* out, uint32_t capacity) {
    uint32_t written = 0;
    for (uint32_t i = 0; i < length; ++i) {
        uint32_t c = text[i];
        if (is_high_surrogate(c) && i + 1 < length && is_low_surrogate(text[i + 1])) {
            // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (is_high_surrogate(c) || is_low_surrogate(c)) {
            // UTF-8 has no encoding for a lone surrogate, so the replacement character takes its
            // place.
            c = 0xFFFD;
        }
        uint8_t bytes[4];
        uint32_t count;
        if (c < 0x80) {
            bytes[0] = static_cast<uint8_t>(c);
            count = 1;
        } else if (c < 0x800) {
            bytes[0] = static_cast<uint8_t>(0xC0 | (c >> 6));
            bytes[1] = static_cast<uint8_t>(0x80 | (c & 0x3F));
            count = 2;
        } else if (c < 0x10000) {
            bytes[0] = static_cast<uint8_t>(0xE0 | (c >> 12));
            bytes[1] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
            bytes[2] = static_cast<uint8_t>(0x80 | (c & 0x3F));
            count = 3;
        } else {
            bytes[0] = static_cast<uint8_t>(0xF0 | (c >> 18));
            bytes[1] = static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F));
            bytes[2] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
            bytes[3] = static_cast<uint8_t>(0x80 | (c & 0x3F));
            count = 4;
        }
        // Stops before a character that does not fit whole, so the output never ends inside a
        // sequence.
        if (written + count > capacity) break;
        for (uint32_t k = 0; k < count; ++k) out[written++] = static_cast<char>(bytes[k]);
    }
    return written;
}

// `line` must have room for debug_line_chars characters, the NUL included.
uint32_t format_debug_line(wide_char* line, const wide_char* format, va_list args) {
    bool cut = false;
    const uint32_t length = wide_vformat(line, debug_line_chars, format, args, &cut);
    if (cut && length >= 2) {
        // A cut line has lost its ending, so its last two characters give way to a line break and
        // the next line starts afresh.
        line[length - 2] = u'\r';
        line[length - 1] = u'\n';
    }
    return length;
}

// The platform's own formatting service is host-neutral: every host shares it.
uint32_t os_format_wide(wide_char* buffer, uint32_t capacity, const wide_char* format, ...) {
    if (buffer == nullptr || capacity == 0) return 0;
    va_list args;
    va_start(args, format);
    const uint32_t length = wide_vformat(buffer, capacity, format, args, nullptr);
    va_end(args);
    return length;
}

// Accepts only printable ASCII without spaces, and fails on an empty name or one that leaves no
// room for the NUL: capacity 4 takes three characters. After a failure `out` may hold an
// unterminated part of the name.
bool narrow_name(const wide_char* name, char* out, size_t capacity) {
    size_t i = 0;
    for (; name[i] != 0; ++i) {
        if (i + 1 >= capacity || name[i] < 0x21 || name[i] > 0x7E) return false;
        out[i] = static_cast<char>(name[i]);
    }
    out[i] = 0;
    return i > 0;
}
