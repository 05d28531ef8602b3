// The device's wide printf conventions and the UTF-16 to UTF-8 conversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>

#include "platform/platform.h"
#include "platform/wide_format.h"

namespace {

// The returned length, not a terminator, ends the string. Text that needs more than 256 bytes
// would come back cut, so keep inputs short: 85 UTF-16 units of at most three bytes each always
// fit.
std::string utf8(const std::u16string& text) {
    char out[256];
    const uint32_t length =
        wide_to_utf8(text.data(), static_cast<uint32_t>(text.size()), out, sizeof out);
    return std::string(out, length);
}

// Each row stores its call as a function pointer, because argument lists of different types could
// not share one table field.
struct format_case {
    const char* name;
    std::u16string expected;
    uint32_t (*format)(wide_char* buffer, uint32_t capacity);
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the struct's
// raw bytes.
void PrintTo(const format_case& c, std::ostream* out) { *out << c.name; }

// The lambda captures nothing, which lets it convert to the plain pointer in format_case;
// arguments therefore cannot be local variables.
#define FORMAT(...) [](wide_char* b, uint32_t c) { return os_format_wide(b, c, __VA_ARGS__); }

// Several rows guard how arguments are consumed: the unknown %q takes none, so 7 still reaches %d,
// and %I64u must read all 64 bits to print 4294967296.
const format_case format_cases[] = {
    {"negative_d", u"-42", FORMAT(u"%d", -42)},
    {"d_reads_32_bits", u"-1 -2147483648", FORMAT(u"%d %d", 0xFFFFFFFFu, INT_MIN)},
    {"u", u"4294967295", FORMAT(u"%u", 0xFFFFFFFFu)},
    {"lower_x", u"beef 0", FORMAT(u"%x %x", 0xBEEFu, 0u)},
    {"upper_X", u"BEEF", FORMAT(u"%X", 0xBEEFu)},
    {"zero_padded_X", u"0x0015A000", FORMAT(u"0x%08X", 0x15A000u)},
    {"alternate_x", u"0xff", FORMAT(u"%#x", 255u)},
    {"width_and_flags", u"[   42][42   ][+5][007]", FORMAT(u"[%5d][%-5d][%+d][%.3d]", 42, 42, 5, 7)},
    {"star_width", u"[  7]", FORMAT(u"[%*d]", 3, 7)},
    {"narrow_string", u"heap", FORMAT(u"%hs", "heap")},
    {"narrow_string_widens_bytes", u"caf\u00e9", FORMAT(u"%hs", "caf\xe9")},
    {"upper_S_is_narrow", u"heap", FORMAT(u"%S", "heap")},
    {"wide_string", u"\u00e9t\u00e9", FORMAT(u"%s", u"\u00e9t\u00e9")},
    {"ls_is_wide", u"w", FORMAT(u"%ls", u"w")},
    {"string_width_precision", u"[  wide][wi]", FORMAT(u"[%6s][%.2s]", u"wide", u"wide")},
    {"null_strings", u"(null) (null)",
     FORMAT(u"%s %hs", static_cast<const wide_char*>(nullptr), static_cast<const char*>(nullptr))},
    {"characters", u"Zq", FORMAT(u"%c%hc", u'Z', 'q')},
    {"percent", u"100%", FORMAT(u"100%%")},
    {"64_bit", u"4294967296 -1", FORMAT(u"%I64u %lld", 0x100000000ull, -1ll)},
    {"unknown_conversion_copied", u"a%qb 7", FORMAT(u"a%qb %d", 7)},
    {"lone_percent_at_end", u"50%", FORMAT(u"50%")},
    {"fatal_report_line", u"ERR_FATAL: heap line 42\r\n",
     FORMAT(u"ERR_FATAL: %hs line %d\r\n", "heap", 42)},
    {"mixed_arguments", u"-3 a b 1f", FORMAT(u"%d %hs %s %x", -3, "a", u"b", 31u)},
};

class WideFormat : public ::testing::TestWithParam<format_case> {};

TEST_P(WideFormat, FormatsLikeTheDevice) {
    const format_case& c = GetParam();
    wide_char buffer[128];
    const uint32_t length = c.format(buffer, 128);
    EXPECT_EQ(std::u16string(buffer, length), c.expected) << utf8(std::u16string(buffer, length));
    // The length excludes the terminator, so this index holds it.
    EXPECT_EQ(buffer[length], 0);
}

// Row names become test names: keep them unique and limited to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(PlatformWideFormat, WideFormat, ::testing::ValuesIn(format_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PlatformWideFormat, CutsToCapacityAndAlwaysEndsWithNul) {
    // Capacity counts the terminator: the six units of "abcdef" need 7, and 6 leaves "abcde". The
    // result is the length written, not the length wanted.
    struct {
        uint32_t capacity;
        std::u16string expected;
    } cases[] = {{1, u""}, {4, u"abc"}, {6, u"abcde"}, {7, u"abcdef"}, {20, u"abcdef"}};
    for (const auto& c : cases) {
        wide_char buffer[24];
        // The filler occurs in no expected output, so a stray write shows up.
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        const uint32_t length = os_format_wide(buffer, c.capacity, u"%hs%s", "abc", u"def");
        EXPECT_EQ(std::u16string(buffer, length), c.expected) << "capacity " << c.capacity;
        EXPECT_EQ(buffer[length], 0) << "capacity " << c.capacity;
        // Nothing is written past the capacity.
        for (uint32_t i = c.capacity; i < 24; ++i) EXPECT_EQ(buffer[i], u'#') << "capacity " << c.capacity;
    }
}

TEST(PlatformWideFormat, CutNeverSplitsASurrogatePair) {
    wide_char buffer[8];
    // The emoji takes two units. Capacity 3 leaves room for "a" and half the pair, so the whole
    // pair is dropped; 4 holds everything.
    EXPECT_EQ(os_format_wide(buffer, 3, u"a\U0001F600"), 1u);
    EXPECT_EQ(std::u16string(buffer), u"a");
    EXPECT_EQ(os_format_wide(buffer, 4, u"a\U0001F600"), 3u);
    EXPECT_EQ(std::u16string(buffer), u"a\U0001F600");
}

TEST(PlatformWideFormat, ConvertsToUtf8) {
    EXPECT_EQ(utf8(u"ok\r\n"), "ok\r\n");
    // These characters take two, three and four bytes, the last from a surrogate pair.
    EXPECT_EQ(utf8(u"\u00e9\u20ac\U0001F600"), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    // Lone surrogates are not text.
    EXPECT_EQ(utf8(std::u16string{u'a', 0xD83D, u'b', 0xDE00}), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
    // A character that does not fit whole is left out.
    char out[3];
    // After "a" two bytes remain, but the euro sign needs three.
    EXPECT_EQ(wide_to_utf8(u"a\u20ac", 2, out, sizeof out), 1u);
}

}  // namespace
