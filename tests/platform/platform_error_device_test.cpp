// The error device "ERR1:": what it appends for the fatal report's control code, and what it
// refuses.
#include <gtest/gtest.h>

#include <cstring>

#include "platform_test.h"
#include "support/device.h"

namespace {

using orvi_test::read_file;
using platform_test::scoped_env;

// Opens the error device, sends it text with one control code and reads back the file that
// ORVI_ERRDEV names. The fixture gives each test a sink path of its own and removes the file
// before and after. Tests of accepted input go through report(), which opens and closes the device
// around a single request; tests of refusals call the device functions directly, because report()
// expects the open and close to succeed.
constexpr uint32_t fatal_code = 0x220C00;

class PlatformErrorDevice : public orvi_test::DeviceTest {
protected:
    void SetUp() override {
        orvi_test::DeviceTest::SetUp();
        std::remove(sink_.c_str());
    }
    void TearDown() override {
        std::remove(sink_.c_str());
        orvi_test::DeviceTest::TearDown();
    }

    // Sends `bytes` bytes of `text` as one fatal report.
    uint32_t report(const void* text, uint32_t bytes) {
        const os_handle device = os_open_device(u"ERR1:", 0, 0, nullptr, 0, 0, 0);
        EXPECT_NE(device, os_invalid_handle);
        // Starts at a value other than 0, so that the check below proves the call itself wrote the
        // 0.
        uint32_t returned = 77;
        const uint32_t accepted =
            os_device_io_control(device, fatal_code, text, bytes, nullptr, 0, &returned, nullptr);
        EXPECT_EQ(returned, 0u);
        EXPECT_NE(os_close_handle(device), 0u);
        return accepted;
    }

    // Must stay declared before errdev_: members are initialised in the order of declaration, and
    // errdev_ takes its value from this path.
    const std::string sink_ = "/tmp/orvi_errdev_" + orvi_test::unique_device_name() + ".log";
    scoped_env errdev_{"ORVI_ERRDEV", sink_};
};

TEST_F(PlatformErrorDevice, AppendsTheReportAsOneUtf8Line) {
    // As the library sends it: 256 bytes from a 256-character buffer, the text NUL-terminated and
    // followed by whatever the buffer holds.
    wide_char message[256];
    // Fills the buffer with X, so that anything read past the NUL would show up in the sink.
    std::fill(std::begin(message), std::end(message), u'X');
    os_format_wide(message, 256, u"ERR_FATAL: %hs line %d\r\n", "heap", 42);
    EXPECT_NE(report(message, 256), 0u);
    EXPECT_EQ(read_file(sink_), "ERR_FATAL: heap line 42\r\n");
    // A second report through a newly opened handle adds to the file and does not replace it.
    EXPECT_NE(report(message, 256), 0u);
    EXPECT_EQ(read_file(sink_), "ERR_FATAL: heap line 42\r\nERR_FATAL: heap line 42\r\n");
}

TEST_F(PlatformErrorDevice, TextEndsAtItsNulOrTheInputAndIsOneLine) {
    // Lengths are in bytes, two to a UTF-16 unit: 8 bytes of "abcdef" give "abcd", and 5 give
    // "ab", the odd byte being dropped. In the last case the emoji takes two units, so 6 units and
    // the NUL make 14 bytes, and the pair becomes one 4-byte UTF-8 sequence.
    struct {
        const char* what;
        std::u16string text;
        uint32_t bytes;
        std::string expected;
    } cases[] = {
        {"no NUL: the input's length", u"abcdef", 8, "abcd\n"},
        {"odd byte count", u"abcdef", 5, "ab\n"},
        {"no line end gets one", u"plain", 12, "plain\n"},
        {"empty text", u"", 2, "\n"},
        {"converted to UTF-8", u"\u00e9\u20ac\U0001F600\r\n", 14,
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\r\n"},
    };
    for (const auto& c : cases) {
        // Reports append, so each case needs an empty start to be compared on its own.
        std::remove(sink_.c_str());
        EXPECT_NE(report(c.text.c_str(), c.bytes), 0u) << c.what;
        EXPECT_EQ(read_file(sink_), c.expected) << c.what;
    }
}

TEST_F(PlatformErrorDevice, UnalignedInputIsRead) {
    // The array is aligned to 2, so bytes + 1 is sure to be an odd address. The text takes 10
    // bytes with its NUL and fits in the 15 that remain.
    alignas(2) char bytes[16] = {};
    const char16_t text[] = u"odd\n";
    std::memcpy(bytes + 1, text, sizeof text);
    EXPECT_NE(report(bytes + 1, sizeof text), 0u);
    EXPECT_EQ(read_file(sink_), "odd\n");
}

TEST_F(PlatformErrorDevice, RefusesOtherRequestsAndHandles) {
    const os_handle device = os_open_device(u"ERR1:", 0, 0, nullptr, 0, 0, 0);
    ASSERT_NE(device, os_invalid_handle);
    const char16_t text[] = u"never\r\n";
    // The handle, text and size are valid here, so only the control code can be the cause of the
    // refusal. The calls below likewise spoil one argument each: the handle twice, then the input
    // pointer.
    EXPECT_EQ(os_device_io_control(device, fatal_code + 4, text, sizeof text, nullptr, 0, nullptr,
                                   nullptr),
              0u);
    EXPECT_EQ(os_device_io_control(os_invalid_handle, fatal_code, text, sizeof text, nullptr, 0,
                                   nullptr, nullptr),
              0u);
    EXPECT_EQ(os_device_io_control(12345, fatal_code, text, sizeof text, nullptr, 0, nullptr, nullptr),
              0u);
    EXPECT_EQ(os_device_io_control(device, fatal_code, nullptr, 8, nullptr, 0, nullptr, nullptr), 0u);
    EXPECT_NE(os_close_handle(device), 0u);
    EXPECT_EQ(os_close_handle(os_invalid_handle), 0u);
    // None of the refused requests left any text in the sink.
    EXPECT_EQ(read_file(sink_), "");
}

TEST_F(PlatformErrorDevice, CannotBeOpenedWithoutItsSinkOrUnderAnotherName) {
    // Device names ignore case, as on the device.
    const os_handle lower = os_open_device(u"err1:", 0, 0, nullptr, 0, 0, 0);
    EXPECT_NE(lower, os_invalid_handle);
    os_close_handle(lower);
    // Near misses: another digit, no colon, something after the colon, and no name at all.
    for (const char16_t* name : {u"ERR2:", u"ERR1", u"ERR1:x", u""}) {
        EXPECT_EQ(os_open_device(name, 0, 0, nullptr, 0, 0, 0), os_invalid_handle);
    }
    // The folder does not exist, so the sink cannot be created, and that already shows when the
    // device is opened, not first at a report.
    scoped_env unopenable("ORVI_ERRDEV", "/nonexistent-folder/errdev.log");
    EXPECT_EQ(os_open_device(u"ERR1:", 0, 0, nullptr, 0, 0, 0), os_invalid_handle);
}

TEST_F(PlatformErrorDevice, StandardErrorWhenNoFileIsNamed) {
    scoped_env unset("ORVI_ERRDEV", std::nullopt);
    const char16_t text[] = u"ERR_FATAL: x line 1\r\n";
    testing::internal::CaptureStderr();
    // The result is kept and checked after the capture has ended, so that the captured text holds
    // the report alone.
    const uint32_t accepted = report(text, sizeof text);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERR_FATAL: x line 1\r\n");
    EXPECT_NE(accepted, 0u);
}

}  // namespace
