// The internal memory region: 256 KB at 0x80000000 for client id 16, switched on and off through
// the remote client library (the host build libvandrel.so and its test variants, selected with
// ORVI_LIBPATH; each call they receive is logged to ORVI_REMOTE_LOG).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "heap_manager/heap_registry.h"
#include "heap_manager/heap_reshape.h"
#include "platform/host.h"
#include "regions/exclusive_regions.h"
#include "support/device.h"
#include "wce_orvi.h"

namespace {

using orvi_test::hex;
using orvi_test::read_file;

constexpr const char* unmapped_reason =
    "under AddressSanitizer on x86_64 0x80000000 is shadow memory: the internal memory is not "
    "mapped, so its bytes cannot be touched";

constexpr uint32_t imem_id = 16;
constexpr uint32_t base = 0x80000000;

const std::string default_library = ORVI_LIBRARY_DIR;
std::string variant(const char* name) {
    return std::string(ORVI_TEST_HELPER_DIR) + "/vandrel_variants/" + name;
}

region_rec& imem() { return state().plan[plan_imem]; }

std::string line(const std::string& text) { return "[ORVI_DEBUG] " + text; }

class InternalMemoryTest : public orvi_test::DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        // The names contain the device, so runs on different devices do not write into one
        // another's logs. Files left by an earlier run are removed because the tests compare the
        // whole contents.
        remote_log = "/tmp/orvi_remote_" + device() + ".log";
        errdev = "/tmp/orvi_errdev_" + device() + ".log";
        std::remove(remote_log.c_str());
        std::remove(errdev.c_str());
        setenv("ORVI_REMOTE_LOG", remote_log.c_str(), 1);
        setenv("ORVI_ERRDEV", errdev.c_str(), 1);
        use_library(default_library);
        ASSERT_EQ(orvi_boot_init(), 1u);
        take_debug_lines();
    }

    void TearDown() override {
        // Switched off again: the power state belongs to the device, not to this test.
        if (state().imem.imem_enabled != 0) orvi_free(base);
        // The release above still needs the library folder and the log paths, so the environment
        // is cleared and the files are removed after it.
        unsetenv("ORVI_REMOTE_LOG");
        unsetenv("ORVI_ERRDEV");
        unsetenv("ORVI_LIBPATH");
        std::remove(remote_log.c_str());
        std::remove(errdev.c_str());
        DeviceTest::TearDown();
    }

    void use_library(const std::string& folder) {
        // The variable has to be set before the reload, or the host would read the old folder
        // again. Entry points this process has already resolved are not dropped by a change of
        // folder.
        setenv("ORVI_LIBPATH", folder.c_str(), 1);
        host::reload_environment();
    }

    // The log grows through the whole test, so an expectation lists the calls since SetUp, not
    // just the latest one.
    std::string remote_calls() { return read_file(remote_log); }

    void expect_off() {
        EXPECT_EQ(state().imem.imem_enabled, 0u);
        EXPECT_EQ(imem().used_bytes, 0u);
        EXPECT_EQ(imem().owner_id, imem_no_holder);
    }

    // Entry points are resolved by each process for itself: nothing of them in shared memory.
    void expect_no_entry_points_shared() {
        EXPECT_EQ(state().imem.imem_enable_fn, 0u);
        EXPECT_EQ(state().imem.imem_disable_fn, 0u);
    }

    std::string remote_log;
    std::string errdev;
};

TEST_F(InternalMemoryTest, StartsRegisteredAndOffWithNoHolder) {
    EXPECT_EQ(state().registry[5].start, base);
    EXPECT_EQ(state().registry[5].size, 0x40000u);
    EXPECT_EQ(state().registry[5].attr, 0x200u);
    expect_off();
    expect_no_entry_points_shared();
    // The record checks a registration against itself.
    EXPECT_EQ(imem_init(base, 0x40001, 512), -1);
    // A part of the region is refused as well as a size one byte too large. Base and size must
    // both match the record, and then a repeated registration succeeds.
    EXPECT_EQ(imem_init(base + 0x1000, 0x1000, 512), -1);
    EXPECT_EQ(imem_init(base, 0x40000, 512), 0);
    // It can be neither removed nor resized.
    EXPECT_EQ(heap_unregister(base), -1);
    EXPECT_EQ(heap_resize(base, 0x20000), -1);
    EXPECT_EQ(remote_calls(), "");
}

TEST_F(InternalMemoryTest, FirstRequestSwitchesOnOnceAndLendsTheBase) {
    EXPECT_EQ(orvi_malloc(0x10000, imem_id), base);

    EXPECT_EQ(remote_calls(), "enable 1\n");
    EXPECT_EQ(state().imem.imem_enabled, 1u);
    EXPECT_EQ(imem().owner_id, imem_id);
    EXPECT_EQ(imem().used_bytes, 0x10000u);
    EXPECT_EQ(imem().max_used, 0u) << "not kept for this region";
    EXPECT_EQ(state().id_total[imem_id], 0x10000u);
    expect_no_entry_points_shared();
    EXPECT_EQ(take_debug_lines(),
              (std::vector<std::string>{line("id=16, size=0x10000, h->func.malloc return adr=0x80000000.")}));
}

TEST_F(InternalMemoryTest, SecondRequestWhileLentIsRefusedWithoutARemoteCall) {
    ASSERT_EQ(orvi_malloc(0x10000, imem_id), base);
    take_debug_lines();

    // 0x100 would fit in the 0x30000 bytes left over, but the region is lent as a whole, so size
    // plays no part. The refusal leaves the loan and its total untouched.
    EXPECT_EQ(orvi_malloc(0x100, imem_id), 0u);

    EXPECT_EQ(remote_calls(), "enable 1\n");
    EXPECT_EQ(imem().used_bytes, 0x10000u);
    EXPECT_EQ(state().id_total[imem_id], 0x10000u);
    EXPECT_EQ(take_debug_lines(),
              (std::vector<std::string>{
                  line("id=16, size=0x100, heap_index=5, allocation fail, try next heap."),
                  line("id=16, did not find a heap that matched this id.")}));
}

struct size_case {
    const char* name;
    uint32_t size;
    bool granted;
};

void PrintTo(const size_case& c, std::ostream* out) { *out << c.name; }

class InternalMemorySizes : public InternalMemoryTest,
                            public ::testing::WithParamInterface<size_case> {};

// Out-of-range requests are refused before the memory is switched on.
TEST_P(InternalMemorySizes, GrantsOnlyWhatTheRegionHolds) {
    const size_case& c = GetParam();

    EXPECT_EQ(orvi_malloc(c.size, imem_id), c.granted ? base : 0u);

    // An empty log proves that the size is checked before the switch-on. max_request is raised
    // even so, up to 0xFFFFFFFF, because it records what was asked, not what was granted.
    EXPECT_EQ(remote_calls(), c.granted ? "enable 1\n" : "");
    EXPECT_EQ(imem().max_request, c.size);
    EXPECT_EQ(imem().used_bytes, c.granted ? c.size : 0u);
    EXPECT_EQ(state().imem.imem_enabled, c.granted ? 1u : 0u);
}

// The limits are 1 and 0x40000 bytes, both granted, with 0 and 0x40001 just outside. 0xFFFFFFFF
// must fail too: read as a signed number it would be -1 and pass a plain upper-bound check.
INSTANTIATE_TEST_SUITE_P(Bounds, InternalMemorySizes,
                         ::testing::Values(size_case{"one_byte", 1, true},
                                           size_case{"exactly_256kb", 0x40000, true},
                                           size_case{"zero", 0, false},
                                           size_case{"one_above", 0x40001, false},
                                           size_case{"largest", 0xFFFFFFFF, false}),
                         [](const ::testing::TestParamInfo<size_case>& info) { return info.param.name; });

// Slot 5 is tried for id 17, as heap_index=5 in the lines shows, so the region itself turns the
// client away. The size is still noted: max_request keeps 0x20000, the larger of the two.
TEST_F(InternalMemoryTest, Client17IsNeverServedNorSwitchedOn) {
    EXPECT_EQ(orvi_malloc(0x20000, 17), 0u);
    EXPECT_EQ(orvi_malloc(0x100, 17), 0u);

    EXPECT_EQ(remote_calls(), "");
    expect_off();
    EXPECT_EQ(imem().max_request, 0x20000u);
    EXPECT_EQ(state().failures.last_fail_id, 17u);
    const std::vector<std::string> lines = take_debug_lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], line("id=17, size=0x20000, heap_index=5, allocation fail, try next heap."));
    EXPECT_EQ(lines[1], line("id=17, did not find a heap that matched this id."));
}

TEST_F(InternalMemoryTest, LibraryWithoutDisableEntryPointServesNothing) {
    use_library(variant("no_disable"));

    // The second round shows that the first left nothing behind, such as a switch-on entry point
    // found without its partner, that would let a later request through.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(orvi_malloc(0x1000, imem_id), 0u) << attempt;
        expect_off();
        expect_no_entry_points_shared();
    }
    EXPECT_EQ(remote_calls(), "") << "switch-on is never called without a switch-off";

    // Nothing was kept: with a complete library the next request succeeds.
    use_library(default_library);
    EXPECT_EQ(orvi_malloc(0x1000, imem_id), base);
    EXPECT_EQ(remote_calls(), "enable 1\n");
}

TEST_F(InternalMemoryTest, MissingLibraryServesNothingAndIsTriedAgain) {
    use_library("/nonexistent/orvi/libs");
    unsetenv("ORVI_REMOTE_LOG");  // nothing can log anyway
    // The failure must not be remembered: once the folder is corrected, the next request loads the
    // library and succeeds.
    EXPECT_EQ(orvi_malloc(0x1000, imem_id), 0u);
    expect_off();

    setenv("ORVI_REMOTE_LOG", remote_log.c_str(), 1);
    use_library(default_library);
    EXPECT_EQ(orvi_malloc(0x1000, imem_id), base);
    EXPECT_EQ(remote_calls(), "enable 1\n");
}

TEST_F(InternalMemoryTest, ReleaseSwitchesOffAndTheNextLoanNeedsNoNewLoad) {
    ASSERT_EQ(orvi_malloc(0x8000, imem_id), base);
    take_debug_lines();

    orvi_free(base);

    EXPECT_EQ(remote_calls(), "enable 1\ndisable 1\n");
    expect_off();
    EXPECT_EQ(state().id_total[imem_id], 0u);
    EXPECT_EQ(state().id_max[imem_id], 0x8000u);
    EXPECT_TRUE(take_debug_lines().empty());
    EXPECT_EQ(read_file(errdev), "") << "no fatal report";

    // The entry points this process resolved serve on: no library could be loaded now.
    use_library("/nonexistent/orvi/libs");
    // This loan is still out when the body ends. TearDown gives it back, again through the entry
    // points held by this process, since the folder still names nothing.
    EXPECT_EQ(orvi_malloc(0x40000, imem_id), base);
    EXPECT_EQ(remote_calls(), "enable 1\ndisable 1\nenable 1\n");
    EXPECT_EQ(imem().owner_id, imem_id);
}

TEST_F(InternalMemoryTest, ReleaseOfAnythingButTheLentBaseIsRefused) {
    id_size_pair pair{};
    EXPECT_EQ(imem_free(base, &pair, 5), -1) << "memory off";

    ASSERT_EQ(orvi_malloc(0x1000, imem_id), base);
    // An offset a general heap would use and the last byte of the region: lying inside is not
    // enough. A refusal sends no remote call, keeps the power on and is not counted as a bad free.
    for (uint32_t address : {base + 1024, base + 0x3FFFF}) {
        EXPECT_EQ(imem_free(address, &pair, 5), -1) << hex(address);
        orvi_free(address);
        EXPECT_EQ(imem().used_bytes, 0x1000u);
        EXPECT_EQ(state().imem.imem_enabled, 1u);
        EXPECT_EQ(state().id_total[imem_id], 0x1000u);
    }
    EXPECT_EQ(remote_calls(), "enable 1\n");
    EXPECT_EQ(state().failures.bad_free_count, 0u);
}

// The line of the failed switch-off's fatal report in the region's source.
int fatal_report_line_of_switch_off() {
    // Turns the path of this test into that of the source, for example
    // x/tests/regions/internal_memory_test.cpp into x/src/regions/internal_memory.cpp. It relies
    // on __FILE__ ending in exactly that text with forward slashes; without a match rfind gives
    // npos and replace throws.
    std::string source = __FILE__;
    source.replace(source.rfind("tests/regions/internal_memory_test.cpp"), std::string::npos,
                   "src/regions/internal_memory.cpp");
    std::ifstream in(source);
    std::string text;
    int number = 0;
    bool inside = false;
    while (std::getline(in, text)) {
        ++number;
        // The search depends on the layout of the source: the function must begin in the first
        // column, and the first closing brace there ends it. Without that stop, a report in a
        // later function could be taken for this one.
        if (text.rfind("uint32_t switch_off_reported(", 0) == 0) inside = true;
        if (inside && text.rfind("}", 0) == 0) break;
        if (inside && text.find("fatal_report(") != std::string::npos) return number;
    }
    // Reached when the source cannot be opened, the function is not found or it contains no
    // report. The caller stops on a value that is not positive.
    return -1;
}

// Run in a process of its own: the failing switch-off leaves the memory mapped there.
TEST_F(InternalMemoryTest, FailingSwitchOffIsReportedOnceAndTheReleaseStillSucceeds) {
    const int report_line = fatal_report_line_of_switch_off();
    ASSERT_GT(report_line, 0) << "the switch-off's fatal report not found in its source";
    const std::map<std::string, std::string> env{{"ORVI_LIBPATH", variant("disable_fails")},
                                                 {"ORVI_REMOTE_LOG", remote_log},
                                                 {"ORVI_ERRDEV", errdev}};

    // The arguments run in order: take 0x3000 bytes for id 16, give them back, take 0x10. Sizes
    // and addresses are hexadecimal. The helper exits with the last buffer still lent.
    const orvi_test::ProcessResult holder = orvi_test::run_helper(
        "region_client", {"take:16:3000", "free:80000000", "take:16:10"}, device(), env);

    ASSERT_EQ(holder.exit_code, 0);
    EXPECT_EQ(holder.output, "80000000\nok\n80000000\n") << "released, so lent again";
    // The second take switches on again although the switch-off failed, so the region counts as
    // off after the release whatever the library answered.
    EXPECT_EQ(remote_calls(), "enable 1\ndisable 1\nenable 1\n");
    EXPECT_EQ(read_file(errdev),
              "ERR_FATAL: internal_memory.cpp line " + std::to_string(report_line) + "\r\n");
    // The release core got the pair {16, 0x3000} back.
    EXPECT_EQ(state().id_total[imem_id], 0x10u);
    EXPECT_EQ(state().id_max[imem_id], 0x3000u);
    EXPECT_EQ(imem().owner_id, imem_id);
    EXPECT_EQ(imem().used_bytes, 0x10u);

    // A release from here reports through this process's own resolution of the same library.
    use_library(variant("disable_fails"));
    // The 0x10 bytes taken by the helper outlived its process, since loans are kept in the
    // device's state. Releasing them here fails to switch off a second time, which makes two
    // report lines.
    orvi_free(base);
    expect_off();
    EXPECT_EQ(state().id_total[imem_id], 0u);
    const std::string reports = read_file(errdev);
    EXPECT_EQ(std::count(reports.begin(), reports.end(), '\n'), 2);
}

TEST_F(InternalMemoryTest, FailingSwitchOnLeavesTheMemoryOffAndIsTriedAgain) {
    use_library(variant("enable_fails"));

    EXPECT_EQ(orvi_malloc(0x1000, imem_id), 0u);
    expect_off();
    EXPECT_EQ(orvi_malloc(0x1000, imem_id), 0u);
    expect_off();

    // One switch-on per request and no switch-off after it: a failed switch-on is not undone, nor
    // is it repeated within the same request.
    EXPECT_EQ(remote_calls(), "enable 1\nenable 1\n");
    EXPECT_EQ(state().id_total[imem_id], 0u);
    EXPECT_EQ(state().failures.alloc_fail_count, 2u);
    id_size_pair pair{};
    EXPECT_EQ(imem_free(base, &pair, 5), -1);
}

TEST_F(InternalMemoryTest, StatisticsDuringAndAfterALoan) {
    ASSERT_EQ(orvi_malloc(0x10000, imem_id), base);
    heap_stats stats;
    // One buffer occupies the region as a single block, and the rest, 0x40000 - 0x10000 = 0x30000,
    // counts as both free and padding. The list of largest free blocks stays zero while the buffer
    // is out.
    imem_stats(&stats);
    EXPECT_EQ(stats.counters.total, 0x40000u);
    EXPECT_EQ(stats.counters.block_count, 1u);
    EXPECT_EQ(stats.counters.used_blocks, 1u);
    EXPECT_EQ(stats.counters.used_bytes, 0x10000u);
    EXPECT_EQ(stats.counters.free_bytes, 0x30000u);
    EXPECT_EQ(stats.counters.pad_bytes, 0x30000u);
    EXPECT_EQ(stats.counters.largest_free, 0x30000u);
    EXPECT_EQ(stats.counters.header_bytes, 0u);
    for (uint32_t size : stats.largest_free_list) EXPECT_EQ(size, 0u);

    orvi_free(base);
    imem_stats(&stats);
    EXPECT_EQ(stats.counters.max_request, 0x10000u);
    // The request peak survives the release, while max_used reads 0 because this region does not
    // keep it.
    EXPECT_EQ(stats.counters.max_used, 0u);
    EXPECT_EQ(stats.counters.used_bytes, 0u);
    EXPECT_EQ(stats.counters.free_bytes, 0x40000u);
    EXPECT_EQ(stats.counters.block_count, 0u);
    EXPECT_EQ(stats.largest_free_list[0], 0x40000u);
}

TEST_F(InternalMemoryTest, TheHolderCanUseAllItsBytes) {
    if (!host::internal_memory_mappable) GTEST_SKIP() << unmapped_reason;
    ASSERT_EQ(orvi_malloc(0x40000, imem_id), base);

    // Widened to uintptr_t first, because the 32-bit address differs in size from a 64-bit
    // pointer. volatile makes the compiler really do the writes and reads.
    auto* words = reinterpret_cast<volatile uint32_t*>(static_cast<uintptr_t>(base));
    // The multiplier is odd, so the product modulo 2^32 differs for each of the 0x10000 words. Two
    // addresses sharing one cell would therefore show up in the second loop, which starts after
    // the last write.
    for (uint32_t i = 0; i < 0x40000 / 4; ++i) words[i] = i * 2654435761u;
    for (uint32_t i = 0; i < 0x40000 / 4; ++i) {
        // FAIL() leaves the test at the first wrong word; TearDown then releases the buffer.
        if (words[i] != i * 2654435761u) FAIL() << "word " << i;
    }
    orvi_free(base);
    expect_off();
}

// The bank is the device's, mapped at 0x80000000 in every process: a buffer written in one
// process is read in another and released in a third. The switch-off there cuts the power of
// the device's bank, and what it held is lost for every process.
TEST_F(InternalMemoryTest, ABufferWrittenInOneProcessIsReadAndReleasedInAnother) {
    if (!host::internal_memory_mappable) GTEST_SKIP() << unmapped_reason;
    const std::map<std::string, std::string> env{{"ORVI_LIBPATH", default_library},
                                                 {"ORVI_REMOTE_LOG", remote_log}};
    // The writer exits without giving its buffer back, so both the loan and the bytes must outlive
    // the process.
    const orvi_test::ProcessResult writer = orvi_test::run_helper(
        "reliability_client", {"alloc", "0x40000", "16", "fill", "$", "0x5A", "0x40000"}, device(),
        env);
    ASSERT_EQ(writer.exit_code, 0) << writer.output;
    ASSERT_EQ(writer.output, "alloc 0x80000000\nfill\n");
    EXPECT_EQ(imem().owner_id, imem_id);

    const auto* bytes = reinterpret_cast<const volatile uint8_t*>(static_cast<uintptr_t>(base));
    const auto holds_pattern = [&] {
        // Stops at the first differing byte. A true result covers the whole 256 KB; a false one
        // needs just one changed byte.
        for (uint32_t i = 0; i < 0x40000; ++i) {
            if (bytes[i] != 0x5A) return false;
        }
        return true;
    };
    EXPECT_TRUE(holds_pattern()) << "what the writer wrote, read in this process";

    const orvi_test::ProcessResult releaser =
        orvi_test::run_helper("reliability_client", {"free", "0x80000000"}, device(), env);
    ASSERT_EQ(releaser.exit_code, 0) << releaser.output;
    EXPECT_EQ(remote_calls(), "enable 1\ndisable 1\n");
    expect_off();
    EXPECT_EQ(state().id_total[imem_id], 0u);
    EXPECT_EQ(state().failures.bad_free_count, 0u);
    EXPECT_FALSE(holds_pattern()) << "switched off in another process, the bank kept its bytes";

    // Checked again after a new switch-on: the bytes must be gone for good, not just out of reach
    // while the power was off.
    ASSERT_EQ(orvi_malloc(0x40000, imem_id), base);
    EXPECT_FALSE(holds_pattern()) << "switched on again, the lost bytes came back";
    orvi_free(base);
    expect_off();
}

// Another process resolves the entry points for itself and switches the memory on itself; the
// memory's contents are the device's, seen by each holder in turn.
TEST_F(InternalMemoryTest, AHolderInAnotherProcessKeepsThisOneOut) {
    const std::map<std::string, std::string> env{{"ORVI_LIBPATH", default_library},
                                                 {"ORVI_REMOTE_LOG", remote_log}};
    // The helper ends while it still holds 0x2000 bytes. Its exit does not release them, so the
    // request below is refused.
    const orvi_test::ProcessResult other =
        orvi_test::run_helper("region_client", {"take:16:2000"}, device(), env);
    ASSERT_EQ(other.exit_code, 0);
    ASSERT_EQ(other.output, "80000000\n");
    EXPECT_EQ(remote_calls(), "enable 1\n");
    EXPECT_EQ(imem().owner_id, imem_id);

    EXPECT_EQ(orvi_malloc(0x1000, imem_id), 0u) << "lent to the other process";
    EXPECT_EQ(remote_calls(), "enable 1\n");

    // Its buffer is given back here: this process loads the library and switches off.
    orvi_free(base);
    EXPECT_EQ(remote_calls(), "enable 1\ndisable 1\n");
    expect_off();
    EXPECT_EQ(state().id_total[imem_id], 0u);

    EXPECT_EQ(orvi_malloc(0x1000, imem_id), base);
    EXPECT_EQ(remote_calls(), "enable 1\ndisable 1\nenable 1\n");
    // The remote calls and the bookkeeping are checked on hosts without the mapping too; just
    // touching the bytes depends on it.
    if (host::internal_memory_mappable) {
        auto* word = reinterpret_cast<volatile uint32_t*>(static_cast<uintptr_t>(base));
        *word = 0xC0FFEE;
        EXPECT_EQ(*word, 0xC0FFEEu);
    }
    orvi_free(base);
    EXPECT_EQ(remote_calls(), "enable 1\ndisable 1\nenable 1\ndisable 1\n");
}

}  // namespace
