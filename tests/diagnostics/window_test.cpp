// The translation window: mapped per process on the first orvi_phys_to_virt inside it, known to
// nothing else, and every address it cannot translate reported to the error device with the
// source position of the failing call.
//
// The per-process window table lives as long as the process, so every case that needs a process
// whose window is not mapped yet runs in a fresh helper process.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "heap_engine/checksum.h"
#include "heap_manager/decision_record.h"
#include "heap_manager/shared_state.h"
#include "platform/host.h"
#include "support/device.h"
#include "support/text.h"
#include "wce_orvi.h"

namespace {

constexpr uint32_t window_phys = 0xAC000000;
constexpr uint32_t window_size = 0xD00000;
constexpr uint32_t untranslatable = 0xFFFFFFFF;
const std::string fatal = "ffffffff";

// Source lines of the two fatal_report calls, read from the source itself so that edits of
// translation_window.cpp do not break the test, while a report from any other line does.
struct ReportLines {
    int phys_to_virt = 0;
    int virt_to_phys = 0;
};

ReportLines report_lines() {
    const std::filesystem::path source = std::filesystem::path(__FILE__).parent_path().parent_path()
                                             .parent_path() / "src" / "boundary" /
                                         "translation_window.cpp";
    std::ifstream in(source);
    ReportLines lines;
    int* current = nullptr;
    std::string text;
    for (int number = 1; std::getline(in, text); ++number) {
        if (text.find("extern \"C\"") != std::string::npos) {
            if (text.find("orvi_phys_to_virt(") != std::string::npos) current = &lines.phys_to_virt;
            if (text.find("orvi_virt_to_phys(") != std::string::npos) current = &lines.virt_to_phys;
        }
        if (current != nullptr && *current == 0 && text.find("fatal_report(") != std::string::npos) {
            *current = number;
        }
    }
    if (lines.phys_to_virt == 0 || lines.virt_to_phys == 0) {
        ADD_FAILURE() << "cannot find the fatal_report calls in " << source;
    }
    return lines;
}

using orvi_test::parse_hex;
using orvi_test::split;

// Of the "maps" answer of the probe, the mappings of the window bank other than the system-wide
// one that every attached process has: the process's own mappings of the window.
std::vector<uint32_t> own_window_mappings(const std::string& maps) {
    const host::memory_bank& bank = host::memory_banks[2];
    std::vector<uint32_t> own;
    if (maps == "none") return own;
    for (const std::string& text : split(maps, ',')) {
        const uint32_t address = parse_hex(text);
        if (address - bank.system_virt >= bank.size) own.push_back(address);
    }
    return own;
}

class WindowTest : public orvi_test::DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        errdev_path_ = "/tmp/orvi_errdev_" + device() + ".log";
        std::remove(errdev_path_.c_str());
        setenv("ORVI_ERRDEV", errdev_path_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("ORVI_ERRDEV");
        std::remove(errdev_path_.c_str());
        DeviceTest::TearDown();
    }

    // What the error device received: one report per line, as it was written.
    std::string error_device_text() const { return orvi_test::read_file(errdev_path_); }

    // The text of one report per entry of `lines`, in that order.
    static std::string reports(const std::vector<int>& lines) {
        std::string text;
        for (int line : lines) {
            text += "ERR_FATAL: translation_window.cpp line " + std::to_string(line) + "\r\n";
        }
        return text;
    }

    // Runs the probe on this test's device; its output lines, one per command.
    std::vector<std::string> probe(const std::vector<std::string>& commands,
                                   const std::map<std::string, std::string>& env = {}) {
        const orvi_test::ProcessResult result =
            orvi_test::run_helper("diag_probe", commands, device(), env);
        EXPECT_EQ(result.exit_code, 0) << result.output;
        std::vector<std::string> lines = split(result.output, '\n');
        EXPECT_EQ(lines.size(), commands.size()) << result.output;
        lines.resize(commands.size());
        return lines;
    }

    const ReportLines at = report_lines();

private:
    std::string errdev_path_;
};

TEST_F(WindowTest, VirtToPhysFailsEverywhereUntilTheWindowIsMapped) {
    ASSERT_EQ(orvi_boot_init(), 1u);  // HEAP1 and HEAP2 mapped and in the region table
    const shared_state& s = state();
    const std::vector<uint32_t> addresses = {
        s.heap1_base,         s.heap1_base + s.heap1_size - 1, s.heap2_base + 0x1000,
        window_phys,          host::private_area_address,      0,
    };
    std::vector<std::string> commands;
    for (uint32_t address : addresses) commands.push_back("v2p:" + orvi_test::hex(address));

    const std::vector<std::string> results = probe(commands);

    for (size_t i = 0; i < addresses.size(); ++i) {
        EXPECT_EQ(results[i], fatal) << orvi_test::hex(addresses[i]);
    }
    EXPECT_EQ(error_device_text(), reports(std::vector<int>(addresses.size(), at.virt_to_phys)));
}

TEST_F(WindowTest, PhysToVirtMapsTheWindowAndNothingElse) {
    const shared_state before = state();

    const std::vector<std::string> results = probe({
        "p2v:abffffff", "p2v:acd00000",  // outside, before the mapping
        "p2v:ac000000", "p2v:accfffff",  // maps, then translates the last byte
        "v2pw:0",       "v2pw:cfffff",   // and back
        "v2pw:d00000",  "v2pw:ffffffff",  // one past the end, one before the start
        "p2v:acd00000", "p2v:abffffff",  // outside, after the mapping
        "p2v:100000",                    // HEAP1's physical start is not the window's
        "poke:cffffc:600dcafe", "peek:cffffc",
        "init",
    });

    EXPECT_EQ(results[0], fatal);
    EXPECT_EQ(results[1], fatal);
    ASSERT_NE(results[2], fatal);
    const uint32_t start = parse_hex(results[2]);
    EXPECT_NE(start, 0u);
    EXPECT_EQ(results[3], orvi_test::hex(start + 0xCFFFFF));
    EXPECT_EQ(results[4], "ac000000");
    EXPECT_EQ(results[5], "accfffff");
    EXPECT_EQ(results[6], fatal);
    EXPECT_EQ(results[7], fatal);
    EXPECT_EQ(results[8], fatal);
    EXPECT_EQ(results[9], fatal);
    EXPECT_EQ(results[10], fatal);
    EXPECT_EQ(results[12], "600dcafe") << "the whole window is usable memory";
    EXPECT_EQ(results[13], "0") << "translation does not start the library";

    EXPECT_EQ(error_device_text(),
              reports({at.phys_to_virt, at.phys_to_virt, at.virt_to_phys, at.virt_to_phys,
                       at.phys_to_virt, at.phys_to_virt, at.phys_to_virt}));
    EXPECT_EQ(std::memcmp(&before, &state(), offsetof(shared_state, decisions)), 0)
        << "the shared state block is not touched, but for the record of the seven reports";
    const decision_ring& ring = state().decisions;
    ASSERT_EQ(ring.written, before.decisions.written + 7);
    decision_event event{};
    ASSERT_TRUE(read_decision(ring, ring.written, &event));
    EXPECT_EQ(event.kind, decision_fatal_sent);
    EXPECT_EQ(event.fields.address, source_file_tag("translation_window.cpp"));
    EXPECT_EQ(event.fields.size, static_cast<uint32_t>(at.phys_to_virt));
    EXPECT_EQ(take_debug_output(), "") << "translation writes no debug line";
}

TEST_F(WindowTest, FailedMappingLeavesTheWindowUnmappedUntilTheNextCall) {
    const std::vector<std::string> results = probe(
        {"p2v:ac000000", "v2p:" + orvi_test::hex(host::private_area_address), "p2v:ac001000",
         "maps", "failmap:none", "p2v:ac001000", "v2pw:1000", "maps"},
        {{"ORVI_SIM_FAIL_MAP", "0xAC000000"}});

    EXPECT_EQ(results[0], fatal);
    EXPECT_EQ(results[1], fatal);
    EXPECT_EQ(results[2], fatal) << "tried again, refused again";
    EXPECT_TRUE(own_window_mappings(results[3]).empty()) << "no mapping of its own yet";
    ASSERT_NE(results[5], fatal);
    EXPECT_EQ(results[6], "ac001000");
    EXPECT_EQ(own_window_mappings(results[7]).size(), 1u) << results[7];
    EXPECT_EQ(error_device_text(), reports({at.phys_to_virt, at.virt_to_phys, at.phys_to_virt}));
}

TEST_F(WindowTest, ConcurrentFirstCallsMapTheWindowOnce) {
    const std::vector<std::string> results = probe({"threads:16", "maps", "v2pw:0"});

    unsigned distinct = 0;
    unsigned start = 0;
    ASSERT_EQ(std::sscanf(results[0].c_str(), "%u %x", &distinct, &start), 2) << results[0];
    EXPECT_EQ(distinct, 1u) << "every thread got the same window";
    EXPECT_NE(start, untranslatable);
    EXPECT_EQ(own_window_mappings(results[1]), std::vector<uint32_t>{start})
        << "one mapping of the window: " << results[1];
    EXPECT_EQ(results[2], "ac000000");
    EXPECT_EQ(error_device_text(), "");
}

TEST_F(WindowTest, SecondProcessMapsItsOwnWindowAndLeavesThisOneAlone) {
    const uint32_t mine = orvi_phys_to_virt(window_phys);
    ASSERT_NE(mine, untranslatable);
    auto word = [mine](uint32_t offset) {
        return reinterpret_cast<volatile uint32_t*>(static_cast<uintptr_t>(mine + offset));
    };
    *word(0x1000) = 0xC0FFEE01;

    const std::vector<std::string> results =
        probe({"v2p:" + orvi_test::hex(mine), "p2v:ac000000", "peek:1000", "poke:2000:5a5a1234",
               "v2pw:2000"});

    EXPECT_EQ(results[0], fatal) << "its table does not hold this process's mapping";
    EXPECT_NE(results[1], fatal);
    EXPECT_EQ(results[2], "c0ffee01") << "the same physical memory at its own address";
    EXPECT_EQ(results[4], "ac002000");
    EXPECT_EQ(*word(0x2000), 0x5A5A1234u);
    EXPECT_EQ(orvi_phys_to_virt(window_phys), mine);
    EXPECT_EQ(orvi_virt_to_phys(mine + 0x2000), window_phys + 0x2000);
    EXPECT_EQ(error_device_text(), reports({at.virt_to_phys}));
}

TEST_F(WindowTest, TranslationInThisProcessDoesNotStartTheLibrary) {
    EXPECT_EQ(orvi_virt_to_phys(0), untranslatable);
    const uint32_t start = orvi_phys_to_virt(window_phys + 0x10);
    ASSERT_NE(start, untranslatable);
    EXPECT_EQ(orvi_virt_to_phys(start), window_phys + 0x10);
    EXPECT_EQ(orvi_phys_to_virt(window_phys + window_size), untranslatable);
    EXPECT_EQ(state().initialised, 0u);
    EXPECT_EQ(error_device_text(), reports({at.virt_to_phys, at.phys_to_virt}));
    EXPECT_EQ(take_debug_output(), "");
}

}  // namespace
