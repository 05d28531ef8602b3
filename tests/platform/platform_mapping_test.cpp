// Physical memory mappings: system-wide ones at the same address in every process, per-process
// ones in the private area, refusals, and what attaching to another device keeps.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform_test.h"
#include "support/device.h"

namespace {

using orvi_test::hex;
using platform_test::scoped_env;

template <typename T = uint32_t>
volatile T* at(uint32_t virt) {
    return reinterpret_cast<volatile T*>(static_cast<uintptr_t>(virt));
}

// The line of /proc/self/maps that covers `virt`, or "" when none does.
std::string maps_line(uint32_t virt) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long from = 0, to = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx", &from, &to) == 2 && from <= virt && virt < to) {
            return line;
        }
    }
    return "";
}

// Resident pages of [virt, virt + size).
size_t resident_pages(uint32_t virt, uint32_t size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> residency((size + page - 1) / page);
    if (mincore(reinterpret_cast<void*>(uintptr_t{virt}), size, residency.data()) != 0) return SIZE_MAX;
    size_t count = 0;
    for (unsigned char r : residency) count += r & 1;
    return count;
}

class PlatformMapping : public orvi_test::DeviceTest {};

TEST_F(PlatformMapping, SystemWideMappingIsTheBanksFixedAddress) {
    for (const host::memory_bank& bank : host::memory_banks) {
        SCOPED_TRACE(bank.name);
        EXPECT_EQ(get_virtual_address(bank.phys, bank.size, 0), bank.system_virt);
        EXPECT_EQ(get_virtual_address(bank.phys + 0x1234, 16, 0), bank.system_virt + 0x1234);
        EXPECT_EQ(get_virtual_address(bank.phys + bank.size - 1, 1, 0),
                  bank.system_virt + bank.size - 1);
        // Mapped memory is real: the whole bank is readable and writable.
        *at(bank.system_virt + bank.size - 4) = 0xA5A5A5A5;
        EXPECT_EQ(*at(bank.system_virt + bank.size - 4), 0xA5A5A5A5u);
    }
}

TEST_F(PlatformMapping, RangesOutsideEveryBankOrMalformedAreRefused) {
    struct {
        const char* what;
        uint32_t phys, size, flag;
    } cases[] = {
        {"just below HEAP1", 0x000FFFFF, 1, 0},
        {"just past HEAP1", 0x00900000, 1, 0},
        {"straddling the end of HEAP1", 0x008FFFFF, 2, 0},
        {"larger than HEAP2", 0x15A00000, 0x1800001, 0},
        {"wrapping past 4 GiB", 0xFFFFF000, 0x2000, 0},
        {"wrapping size", 0x00100010, 0xFFFFFFF8, 1},
        {"internal memory is no bank", 0x80000000, 4, 0},
        {"size 0", 0x00100000, 0, 0},
        {"unknown flag", 0x00100000, 16, 2},
        {"per-process, outside", 0x20000000, 16, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(get_virtual_address(c.phys, c.size, c.flag), 0u) << c.what;
    }
}

TEST_F(PlatformMapping, SystemWideMemoryIsSharedWithAnotherProgram) {
    const uint32_t phys = 0x15A00010;
    const uint32_t virt = get_virtual_address(phys, 4, 0);
    ASSERT_NE(virt, 0u);
    *at(virt) = 0x1234ABCD;

    // The helper is another executable: it finds the same address and the same bytes, and what
    // it writes is seen here.
    const auto result = orvi_test::run_helper(platform_test::probe, {"peek", hex(phys), "0", "5eed"},
                                              device());
    ASSERT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, hex(virt) + " 1234abcd\n");
    EXPECT_EQ(*at(virt), 0x5EEDu);
}

TEST_F(PlatformMapping, PerProcessMappingIsPrivateAddressOfTheSameMemory) {
    const uint32_t phys = 0xAC000124;  // not on a page boundary
    const uint32_t shared = get_virtual_address(phys, 8, 0);
    const uint32_t own = get_virtual_address(phys, 8, 1);
    ASSERT_NE(own, 0u);
    EXPECT_GE(own, host::private_area_address);
    EXPECT_LT(own + 8, host::private_area_address + host::private_area_size);
    EXPECT_EQ(own % sysconf(_SC_PAGESIZE), 0x124u);
    EXPECT_NE(maps_line(own).find(host::object_name(device(), "bank.window")), std::string::npos)
        << maps_line(own);

    *at(own) = 0xC0FFEE;
    EXPECT_EQ(*at(shared), 0xC0FFEEu);
    // Another process's own mapping lies wherever it lies, but shows the same memory.
    const auto result = orvi_test::run_helper(platform_test::probe, {"peek", hex(phys), "1"}, device());
    ASSERT_EQ(result.exit_code, 0);
    EXPECT_NE(result.output.find(" c0ffee\n"), std::string::npos) << result.output;

    // A second mapping does not overlap the first.
    const uint32_t second = get_virtual_address(0x00100000, 0x3000, 1);
    ASSERT_NE(second, 0u);
    EXPECT_TRUE(second >= own + 8 || second + 0x3000 <= own);

    // Released, the addresses are reserved again and nothing of the bank is left there; the
    // next mapping of the same size gets them back.
    free_virtual_address(own, 8);
    EXPECT_EQ(maps_line(own).find("orvi."), std::string::npos) << maps_line(own);
    EXPECT_NE(maps_line(own), "") << "the reservation was not put back";
    EXPECT_EQ(get_virtual_address(phys, 8, 1), own);
    free_virtual_address(own, 8);
    free_virtual_address(second, 0x3000);
}

TEST_F(PlatformMapping, ReleasingASystemWideRangeKeepsItMapped) {
    const uint32_t virt = get_virtual_address(0x00100000, 0x800000, 0);
    ASSERT_NE(virt, 0u);
    free_virtual_address(virt, 0x800000);
    *at(virt) = 7;  // other processes still use it: it must stay
    EXPECT_EQ(get_virtual_address(0x00100000, 0x800000, 0), virt);
    EXPECT_EQ(*at(virt), 7u);
}

TEST_F(PlatformMapping, SimulatedFailuresRefuseMappingsStartingThere) {
    scoped_env fail("ORVI_SIM_FAIL_MAP", "0x15A00000, 0x00100000");
    EXPECT_EQ(get_virtual_address(0x15A00000, 0x1800000, 0), 0u);
    EXPECT_EQ(get_virtual_address(0x15A00000, 4, 1), 0u);
    EXPECT_EQ(get_virtual_address(0x00100000, 0x800000, 0), 0u);
    // Only mappings that start at a listed address.
    EXPECT_NE(get_virtual_address(0x15A00004, 4, 0), 0u);
    EXPECT_NE(get_virtual_address(0xAC000000, 4, 0), 0u);
}

TEST_F(PlatformMapping, SimulatedFailuresAreReadAgainOnReload) {
    {
        scoped_env fail("ORVI_SIM_FAIL_MAP", "0xAC000000");
        EXPECT_EQ(get_virtual_address(0xAC000000, 4, 0), 0u);
    }
    EXPECT_NE(get_virtual_address(0xAC000000, 4, 0), 0u);
}

TEST_F(PlatformMapping, MappingTouchesNoPage) {
    const host::memory_bank& bank = host::memory_banks[1];
    const uint32_t virt = get_virtual_address(bank.phys, bank.size, 0);
    ASSERT_EQ(virt, bank.system_virt);
    EXPECT_EQ(resident_pages(virt, bank.size), 0u);
    const uint32_t own = get_virtual_address(bank.phys, bank.size, 1);
    ASSERT_NE(own, 0u);
    EXPECT_EQ(resident_pages(own, bank.size), 0u);
    *at(virt + 0x10000) = 1;
    EXPECT_EQ(resident_pages(virt, bank.size), 1u);
    free_virtual_address(own, bank.size);
}

TEST_F(PlatformMapping, AttachingAnotherDeviceKeepsEveryAddress) {
    const uint32_t shared = get_virtual_address(0x00100000, 4, 0);
    const uint32_t own = get_virtual_address(0xAC000000, 4, 1);
    ASSERT_NE(own, 0u);
    *at(shared) = 0x11;
    *at(own) = 0x22;

    const std::string other = orvi_test::unique_device_name();
    ASSERT_TRUE(host::attach(other));
    EXPECT_EQ(host::system_name(), other);
    EXPECT_EQ(get_virtual_address(0x00100000, 4, 0), shared);
    // Same addresses, the other device's memory.
    EXPECT_EQ(*at(shared), 0u);
    EXPECT_EQ(*at(own), 0u);
    *at(own) = 0x33;

    ASSERT_TRUE(host::attach(device()));
    EXPECT_EQ(*at(shared), 0x11u);
    EXPECT_EQ(*at(own), 0x22u);
    EXPECT_TRUE(host::power_cycle(other));
    free_virtual_address(own, 4);
}

}  // namespace
