// The shared data section: created once per device from the library's image, whoever races to
// create it, never re-initialised while it exists, and gone with a power cycle.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "heap_manager/shared_state.h"
#include "platform_test.h"
#include "support/device.h"

namespace {

uint8_t* section() { return static_cast<uint8_t*>(os_shared_section(nullptr, 0, 0)); }

// The first `length` bytes of the section as the library's image made them: the image, then zero.
bool matches_image(size_t length) {
    const size_t image = std::min<size_t>(length, shared_state_image_bytes);
    if (std::memcmp(section(), shared_state_image.data(), image) != 0) return false;
    return std::all_of(section() + image, section() + length, [](uint8_t byte) { return byte == 0; });
}

uint32_t& last_word() {
    return *reinterpret_cast<uint32_t*>(section() + sizeof(shared_state) - 4);
}

// The section as the library's image made it, apart from its last word.
bool matches_image_but_last_word() {
    return matches_image(sizeof(shared_state) - 4);
}

bool shm_exists(const std::string& name) { return access(("/dev/shm" + name).c_str(), F_OK) == 0; }

class PlatformSharedSection : public orvi_test::DeviceTest {
protected:
    // A second device that the test itself power-cycles; the process attaches back to device()
    // before the fixture's own clean-up.
    void TearDown() override {
        host::power_cycle(other_);
        EXPECT_TRUE(host::attach(device()));
        orvi_test::DeviceTest::TearDown();
    }
    const std::string other_ = orvi_test::unique_device_name();
};

TEST_F(PlatformSharedSection, LiesAtTheFixedAddressFilledFromTheImage) {
    EXPECT_EQ(section(), reinterpret_cast<uint8_t*>(uintptr_t{host::shared_section_address}));
    EXPECT_EQ(matches_image(sizeof(shared_state)), true);
    EXPECT_TRUE(host::device_exists(device()));
}

TEST_F(PlatformSharedSection, ProcessesRacingToCreateItMakeOneBlock) {
    constexpr int processes = 12;
    std::vector<int> pids;
    std::vector<std::string> outputs;
    for (int p = 0; p < processes; ++p) {
        outputs.push_back(debug_path() + ".race" + std::to_string(p));
        pids.push_back(orvi_test::start_helper(platform_test::probe, {"race", other_}, device(), {},
                                               outputs.back()));
    }
    // All go at once: each attaches to the new device and counts itself in.
    platform_test::start_together(processes);
    std::set<uint32_t> seen;
    for (int p = 0; p < processes; ++p) {
        EXPECT_EQ(orvi_test::wait_helper(pids[p]), 0);
        seen.insert(static_cast<uint32_t>(std::stoul(orvi_test::read_file(outputs[p]))));
        std::remove(outputs[p].c_str());
    }
    // Had anyone filled the block again after another had counted, a count would be lost or seen
    // twice.
    std::set<uint32_t> expected;
    for (uint32_t i = 0; i < processes; ++i) expected.insert(i);
    EXPECT_EQ(seen, expected);

    ASSERT_TRUE(host::attach(other_));
    EXPECT_EQ(last_word(), static_cast<uint32_t>(processes));
    EXPECT_TRUE(matches_image_but_last_word());
}

TEST_F(PlatformSharedSection, ExistingBlockIsNeverFilledAgain) {
    last_word() = 0x77;
    ASSERT_TRUE(host::attach(other_));
    EXPECT_EQ(last_word(), 0u);  // the other device has a block of its own
    ASSERT_TRUE(host::attach(device()));
    EXPECT_EQ(last_word(), 0x77u);
    EXPECT_TRUE(matches_image_but_last_word());
}

TEST_F(PlatformSharedSection, PowerCycleRemovesEveryObjectOfTheDevice) {
    const std::string alike = other_ + "x";
    ASSERT_TRUE(host::attach(alike));
    ASSERT_TRUE(host::attach(other_));
    EXPECT_TRUE(host::device_exists(other_));
    for (const char* what : {"state", "zik", "bank.heap1", "bank.heap2", "bank.window"}) {
        EXPECT_TRUE(shm_exists(host::object_name(other_, what))) << what;
    }
    EXPECT_TRUE(host::power_cycle(other_));
    EXPECT_FALSE(host::device_exists(other_));
    for (const char* what : {"state", "zik", "bank.heap1", "bank.heap2", "bank.window"}) {
        EXPECT_FALSE(shm_exists(host::object_name(other_, what))) << what;
    }
    EXPECT_FALSE(host::power_cycle(other_));
    // Still attached to the old objects: they stay usable until the process leaves them.
    last_word() = 5;
    EXPECT_EQ(last_word(), 5u);
    // A device whose name merely begins alike is left alone.
    EXPECT_TRUE(host::device_exists(alike));
    EXPECT_TRUE(host::power_cycle(alike));
}

TEST_F(PlatformSharedSection, CreatorThatDiedHalfWayLeavesNoDevice) {
    // What a creator killed before publishing leaves: a temporary object, half filled.
    const std::string temporary = host::object_name(other_, "tmp-state-1-0");
    const int fd = shm_open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 100), 0);
    ASSERT_EQ(write(fd, "half", 4), 4);
    close(fd);

    EXPECT_FALSE(host::device_exists(other_));
    ASSERT_TRUE(host::attach(other_));
    EXPECT_EQ(matches_image(sizeof(shared_state)), true);
    EXPECT_TRUE(host::power_cycle(other_));
    EXPECT_FALSE(shm_exists(temporary));
}

TEST_F(PlatformSharedSection, BlockOfAnotherBuildIsRefused) {
    const int fd = shm_open(host::object_name(other_, "state").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 12345), 0);
    close(fd);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(host::attach(other_));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("another build"), std::string::npos);
}

TEST_F(PlatformSharedSection, MalformedDeviceNamesAreRefused) {
    const std::string too_long(65, 'a');
    for (const std::string& name : {std::string(), std::string("a/b"), std::string("a.b"), too_long}) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(host::attach(name)) << name;
        EXPECT_NE(testing::internal::GetCapturedStderr(), "") << name;
    }
    // Still attached to the device it had.
    EXPECT_EQ(host::system_name(), device());
}

}  // namespace
