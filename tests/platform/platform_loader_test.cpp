// The library loader and the host build of the remote client library.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include "platform_test.h"
#include "support/device.h"

namespace {

using orvi_test::read_file;
using platform_test::scoped_env;
using remote_switch = uint32_t (*)(uint32_t);

std::string variant(const char* name) {
    return std::string(ORVI_TEST_HELPER_DIR) + "/vandrel_variants/" + name;
}

bool mapped(uint32_t address) {
    // The process's own list of mappings: qemu's user mode keeps the whole guest address space
    // reserved on the host, so probing the address itself (msync, mincore) would find it mapped.
    std::istringstream maps(read_file("/proc/self/maps"));
    for (std::string line; std::getline(maps, line);) {
        unsigned long long first = 0, end = 0;
        char permissions[8] = {};
        if (std::sscanf(line.c_str(), "%llx-%llx %7s", &first, &end, permissions) != 3) continue;
        // The address-space reservation is a mapping too, but one nobody can touch.
        if (first <= address && address < end && std::strcmp(permissions, "---p") != 0) return true;
    }
    return false;
}

class PlatformLoader : public orvi_test::DeviceTest {};

TEST_F(PlatformLoader, SearchesTheLibraryPathInOrder) {
    const std::string no_disable = variant("no_disable");
    const std::string disable_fails = variant("disable_fails");
    {
        // Empty entries and folders without the library are passed over.
        scoped_env path("ORVI_LIBPATH", "::/nonexistent:" + no_disable + ":" + disable_fails);
        void* module = os_load_library(u"vandrel.dll");
        ASSERT_NE(module, nullptr);
        EXPECT_NE(os_get_proc_address(module, u"orvi_remote_imem_enable"), nullptr);
        EXPECT_EQ(os_get_proc_address(module, u"orvi_remote_imem_disable"), nullptr);
    }
    {
        scoped_env path("ORVI_LIBPATH", disable_fails + ":" + no_disable);
        void* module = os_load_library(u"vandrel.dll");
        ASSERT_NE(module, nullptr);
        EXPECT_NE(os_get_proc_address(module, u"orvi_remote_imem_disable"), nullptr);
    }
}

TEST_F(PlatformLoader, RefusesWhatIsNoDeviceLibraryOrIsMissing) {
    scoped_env path("ORVI_LIBPATH", variant("no_disable"));
    for (const char16_t* name : {u"nosuch.dll", u"vandrel", u"vandrel.so", u".dll", u"",
                                 u"../no_disable/vandrel.dll", u"vandr\u00e9l.dll"}) {
        EXPECT_EQ(os_load_library(name), nullptr);
    }
    void* module = os_load_library(u"VANDREL.DLL");  // the suffix ignores case, the name not
    EXPECT_EQ(module, nullptr);
    module = os_load_library(u"vandrel.DLL");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(os_get_proc_address(module, u"orvi_remote_imem_disable"), nullptr);
    EXPECT_EQ(os_get_proc_address(module, u"no_such_entry"), nullptr);
    EXPECT_EQ(os_get_proc_address(module, u""), nullptr);
    EXPECT_EQ(os_get_proc_address(nullptr, u"orvi_remote_imem_enable"), nullptr);
}

TEST_F(PlatformLoader, FailingVariantsAnswerZero) {
    for (const char* name : {"enable_fails", "disable_fails"}) {
        scoped_env path("ORVI_LIBPATH", variant(name));
        void* module = os_load_library(u"vandrel.dll");
        ASSERT_NE(module, nullptr) << name;
        auto enable = reinterpret_cast<remote_switch>(os_get_proc_address(module, u"orvi_remote_imem_enable"));
        auto disable = reinterpret_cast<remote_switch>(os_get_proc_address(module, u"orvi_remote_imem_disable"));
        ASSERT_NE(enable, nullptr);
        ASSERT_NE(disable, nullptr);
        if (std::strcmp(name, "enable_fails") == 0) {
            EXPECT_EQ(enable(1), 0u);
        } else {
            EXPECT_EQ(disable(1), 0u);
        }
    }
}

class PlatformRemoteLibrary : public orvi_test::DeviceTest {
protected:
    void SetUp() override {
        orvi_test::DeviceTest::SetUp();
        std::remove(log_.c_str());
        void* module = os_load_library(u"vandrel.dll");
        ASSERT_NE(module, nullptr);
        enable_ = reinterpret_cast<remote_switch>(os_get_proc_address(module, u"orvi_remote_imem_enable"));
        disable_ = reinterpret_cast<remote_switch>(os_get_proc_address(module, u"orvi_remote_imem_disable"));
        ASSERT_NE(enable_, nullptr);
        ASSERT_NE(disable_, nullptr);
    }
    void TearDown() override {
        std::remove(log_.c_str());
        orvi_test::DeviceTest::TearDown();
    }

    const std::string log_ = "/tmp/orvi_remote_" + orvi_test::unique_device_name() + ".log";
    scoped_env path_{"ORVI_LIBPATH", ORVI_LIBRARY_DIR};
    scoped_env record_{"ORVI_REMOTE_LOG", log_};
    remote_switch enable_ = nullptr;
    remote_switch disable_ = nullptr;
};

TEST_F(PlatformRemoteLibrary, SwitchesAnswerAndRecordEachCall) {
    EXPECT_NE(enable_(1), 0u);
    EXPECT_NE(enable_(1), 0u);  // already on in this process
    EXPECT_NE(disable_(1), 0u);
    EXPECT_EQ(read_file(log_), "enable 1\nenable 1\ndisable 1\n");
}

TEST_F(PlatformRemoteLibrary, TheBankIsMappedEverywhereAndSwitchingOffLosesWhatItHeld) {
    if (!host::internal_memory_mappable) {
        GTEST_SKIP() << "AddressSanitizer on x86_64 keeps its shadow memory at 0x80000000, so the "
                        "internal memory is not mapped in this build";
    }
    const uint32_t base = host::internal_memory_address;
    volatile uint32_t* words = reinterpret_cast<volatile uint32_t*>(uintptr_t{base});
    const uint32_t last = host::internal_memory_size / 4 - 1;
    // Mapped since this process attached to the device, switched on or not.
    ASSERT_TRUE(mapped(base));
    ASSERT_TRUE(mapped(base + host::internal_memory_size - 1));
    ASSERT_NE(enable_(1), 0u);
    words[0] = 0xFEEDF00D;
    words[last] = 0xFEEDF00D;
    EXPECT_NE(enable_(1), 0u);  // already on: nothing is lost
    EXPECT_EQ(words[last], 0xFEEDF00Du);

    ASSERT_NE(disable_(1), 0u);
    EXPECT_TRUE(mapped(base));
    EXPECT_FALSE(words[0] == 0xFEEDF00D && words[last] == 0xFEEDF00D)
        << "switched off, the bank still holds what was written";
    // Already off, as after a switch-off cut short once it cleared the power state: a switch-off
    // still loses what the bank holds.
    words[0] = 0xFEEDF00D;
    words[last] = 0xFEEDF00D;
    EXPECT_NE(disable_(1), 0u);
    EXPECT_FALSE(words[0] == 0xFEEDF00D && words[last] == 0xFEEDF00D)
        << "a second switch-off left the bank as it was";
    EXPECT_EQ(access(("/dev/shm" + host::object_name(device(), host::internal_memory_object)).c_str(),
                     F_OK),
              0);
}

TEST_F(PlatformRemoteLibrary, FoundBesideTheLibraryByAnotherProgram) {
    // A client program linked with libwce_orvi.so, without ORVI_LIBPATH: the library's own
    // folder is searched, and the remote library is called through the internal memory region.
    const auto result = orvi_test::run_helper(
        "platform_client_dyn", {!host::internal_memory_mappable ? "no-touch" : "touch"},
        device(), {{"ORVI_LIBPATH", ""}});
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(result.output, "80000000\n");
    EXPECT_EQ(read_file(log_), "enable 1\ndisable 1\n");
}

}  // namespace
