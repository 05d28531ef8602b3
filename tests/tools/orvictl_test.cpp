// orvictl, run as the separate process it is, against a device that an outside client of the
// library scripts through its exports: golden outputs, the checker's verdicts, the picture, the
// errors, and that reading commands leave the device exactly as they found it. The same cases
// run on every host, orvictl.exe against devices of wce_orvi.dll's clients included, and compare
// with the same golden files; the test of watch on a terminal needs ncurses and tmux (Linux).
#ifdef ORVICTL_PATH

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "address.h"
#include "heap_manager/decision_record.h"
#include "heap_manager/heap_registry.h"
#include "inspection/device_view.h"
#include "platform/host.h"
#include "platform/platform.h"
#include "support/device.h"
#include "wce_orvi.h"

namespace {

using orvi_test::read_file;

// A run that could not be started keeps code -1, which no test expects, so comparisons with 0, 1
// and 2 fail and describe() shows "exit -1".
struct tool_run {
    int code = -1;
    std::string out;
    std::string err;
};

// An orvictl process started and not yet waited for; its output goes to files.
struct started_tool {
    // Stays -1 until a process runs; finish_orvictl takes a negative pid as "never started" and
    // neither waits nor reads files.
    int pid = -1;
    std::string out_path;
    std::string err_path;
};

// Starts orvictl with `args`; `env` adds to the environment (an empty value removes the variable).
started_tool start_orvictl(const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env = {}) {
    // Several runs can be in flight in one test process, as in WatchCopiesUnderTheTaskLock, so a
    // running number keeps their output files apart: the first run gets "_0", the next "_1".
    static int counter = 0;
    const std::string base = "/tmp/orvictl_test_" + orvi_test::process_tag() + "_" + std::to_string(counter++);
    started_tool tool{-1, base + ".out", base + ".err"};
    tool.pid = orvi_test::start_program(ORVICTL_PATH, args, env, tool.out_path, tool.err_path);
    return tool;
}

void pause_ms(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

// Waits for a started orvictl and collects its exit code and output.
tool_run finish_orvictl(const started_tool& tool) {
    // Callable once per started tool: it deletes the two output files. A test that wants to see
    // output while the tool still runs reads tool.out_path itself before this call.
    tool_run run;
    if (tool.pid < 0) return run;
    // The wait comes before the reads, since the files are complete only once the process has
    // ended.
    run.code = orvi_test::wait_helper(tool.pid);
    run.out = read_file(tool.out_path);
    run.err = read_file(tool.err_path);
    std::remove(tool.out_path.c_str());
    std::remove(tool.err_path.c_str());
    return run;
}

// Runs orvictl with `args` and waits for it.
tool_run orvictl(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env = {}) {
    return finish_orvictl(start_orvictl(args, env));
}

std::string describe(const tool_run& run) {
    return "exit " + std::to_string(run.code) + "\n--- stdout\n" + run.out + "--- stderr\n" + run.err;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a replacement may contain what it replaces:
    // shell_words turns ' into '\'' this way without looping. `from` must not be empty, since an
    // empty string matches at each position and the loop would not end.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Compares with tests/tools/golden/NAME; ORVICTL_UPDATE_GOLDEN=1 rewrites the file instead.
void expect_golden(const std::string& name, const std::string& actual) {
    const std::string path = std::string(ORVICTL_GOLDEN_DIR) + "/" + name;
    const char* update = std::getenv("ORVICTL_UPDATE_GOLDEN");
    // Only the exact value "1" rewrites. The test then passes without comparing anything, so a run
    // with the variable set proves nothing about the output.
    if (update != nullptr && std::string(update) == "1") {
        // Binary mode keeps "\n" as one byte on Windows, so that the hosts can share one golden
        // file.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << actual;
        std::printf("rewrote %s\n", path.c_str());
        return;
    }
    const std::string expected = read_file(path);
    // An empty golden file counts as missing. The assertion leaves only this helper; the calling
    // test goes on, with the failure recorded.
    ASSERT_FALSE(expected.empty()) << "missing golden file " << path
                                   << " (ORVICTL_UPDATE_GOLDEN=1 writes it)";
    EXPECT_EQ(expected, actual) << "output differs from " << path
                                << " (ORVICTL_UPDATE_GOLDEN=1 rewrites it after a deliberate change)";
}

// Takes a copy, so the result stays as it was while the device changes: tests take it before a
// command and compare it with the live memory afterwards.
std::vector<uint8_t> bytes_of(const void* start, size_t length) {
    const auto* p = static_cast<const uint8_t*>(start);
    return std::vector<uint8_t>(p, p + length);
}

size_t count_of(const std::string& text, const std::string& needle) {
    size_t count = 0;
    // Steps on by one character, so overlapping matches count too: "aa" occurs twice in "aaa". The
    // needles used here cannot overlap themselves, which makes the result a plain number of
    // occurrences.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

// xmllint's verdict on the file. A Win32 program under Wine cannot start a Linux program (Wine's
// cmd runs none): there the Linux build's run of the same SVG code is the check.
void expect_well_formed_xml(const std::string& path) {
#ifndef _WIN32
    // A missing xmllint is a failure and not a skip, so a machine without it cannot pass by
    // leaving the check out.
    if (system("command -v xmllint >/dev/null 2>&1") != 0) {
        ADD_FAILURE() << "xmllint is missing (scripts/setup.sh installs libxml2-utils)";
        return;
    }
    // The message holds only the first 2000 characters of the file, as a whole SVG would bury the
    // xmllint error. The path goes into single quotes and must therefore contain none.
    EXPECT_EQ(system(("xmllint --noout '" + path + "'").c_str()), 0) << read_file(path).substr(0, 2000);
#else
    EXPECT_FALSE(read_file(path).empty()) << path;
#endif
}

// Fixture of the tests below. The test process shares the device with the processes it starts: it
// can damage or read the state directly through s() while orvictl sees the same memory. Tests that
// need buffers and loans call script_device() first; the others call orvi_boot_init() or leave the
// device not started.
class OrvictlTest : public orvi_test::DeviceTest {
protected:
    // The scripted device of the golden files (helpers/orvictl_script_dyn.cpp), made by an
    // outside client of the library: libwce_orvi.so on Linux, wce_orvi.dll on Win32.
    void script_device() {
        // The script runs to its end in a process of its own, so the buffers the tests then work
        // on were allocated by a client that has already exited.
        const orvi_test::ProcessResult script = orvi_test::run_helper("orvictl_script_dyn", {}, device());
        ASSERT_EQ(script.exit_code, 0) << script.output;
        // The helper prints the two buffer addresses on successive lines, in hex and in this
        // order. A failed match stops the method here and leaves both addresses 0.
        const std::regex addresses("first=0x([0-9a-f]+)\nsecond=0x([0-9a-f]+)\n");
        std::smatch match;
        ASSERT_TRUE(std::regex_search(script.output, match, addresses)) << script.output;
        heap1_first_ = static_cast<uint32_t>(std::stoul(match[1], nullptr, 16));
        heap1_second_ = static_cast<uint32_t>(std::stoul(match[2], nullptr, 16));
    }

    // A reference to the live block, not a copy: what orvictl changes shows here at once, and what
    // a test writes here is what orvictl then reads.
    shared_state& s() { return *shared_state_block; }

    // Addresses of two buffers of client 0 in HEAP1 as clients see them, behind the block header;
    // subtract buffer_offset to reach the block. Both are 0 until script_device() has run.
    uint32_t heap1_first_ = 0;
    uint32_t heap1_second_ = 0;
};

std::string normalised(const std::string& text, const std::string& device) {
    static const std::regex source_line("heap_registry\\.cpp:[0-9]+");
    // Line numbers belong to the library's source, not to the tool's output format.
    return std::regex_replace(replace_all(text, device, "DEVICE"), source_line, "heap_registry.cpp:LINE");
}

TEST_F(OrvictlTest, StatusJsonMatchesGolden) {
    script_device();
    const tool_run run = orvictl({"--system", device(), "status", "--json", "--relative"});
    ASSERT_EQ(run.code, 0) << describe(run);
    // The ordered variant keeps the keys as the tool printed them, so the golden file pins their
    // order too; plain nlohmann::json would sort them by name.
    nlohmann::ordered_json doc = nlohmann::ordered_json::parse(run.out);
    EXPECT_EQ(doc["schema_version"], 1);
    EXPECT_EQ(doc["device"], device());
    EXPECT_EQ(doc["host"], ORVICTL_HOST);
    // The real values have been checked above. Fixed words now take their place, so that one
    // golden file serves each device name and host.
    doc["device"] = "DEVICE";
    doc["host"] = "HOST";
    expect_golden("status.json", doc.dump(2) + "\n");
}

TEST_F(OrvictlTest, MapMatchesGoldenAndReportsTheHeadersSourceLine) {
    script_device();
    // With --relative the blocks are listed by offset, such as +0x0003e0, and not by address,
    // which lets the text be compared with a stored file.
    const tool_run run = orvictl({"--system", device(), "map", "--relative"});
    ASSERT_EQ(run.code, 0) << describe(run);
    expect_golden("map.txt", normalised(run.out, device()));
    const tool_run runs = orvictl({"--system", device(), "map", "--relative", "--runs"});
    ASSERT_EQ(runs.code, 0) << describe(runs);
    expect_golden("map-runs.txt", normalised(runs.out, device()));

    // The line the map gives for the block of the first buffer is the one its header holds.
    const block_header* header = block_at(heap1_first_ - buffer_offset);
    // The line breaks at both ends hold the match to one whole line of the block list. The search
    // takes the first hit, so a block at the same offset in a heap listed later does not matter.
    // The number is captured from the raw output, as normalised() would have replaced it.
    const std::regex line_of_first("\\n  \\+0x0003e0 .*heap_registry\\.cpp:([0-9]+)\\n");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(run.out, match, line_of_first)) << run.out;
    EXPECT_EQ(std::stoul(match[1]), header->line);
}

// The library's source lines in a JSON map read "LINE", as in the text goldens.
void normalise_source_lines(nlohmann::ordered_json& doc) {
    // Works in place on the caller's document. Blocks whose source is another file keep their line
    // number, so the golden file still checks those.
    for (auto& heap : doc["heaps"]) {
        for (auto& block : heap["chain"]) {
            // The null test must come first: on a document that is not const, ["file"] on a null
            // value would turn it into an object and so change what is compared with the golden
            // file.
            if (!block["source"].is_null() && block["source"]["file"] == "heap_registry.cpp") {
                block["source"]["line"] = "LINE";
            }
        }
    }
}

TEST_F(OrvictlTest, MapJsonMatchesGoldenBlockByBlockAndByRuns) {
    script_device();
    // Both forms carry the same top-level fields, so they go through the same checks; "runs" in
    // the output must echo whether the option was given.
    for (const bool runs : {false, true}) {
        std::vector<std::string> args{"--system", device(), "map", "--json", "--relative"};
        if (runs) args.push_back("--runs");
        const tool_run run = orvictl(args);
        ASSERT_EQ(run.code, 0) << describe(run);
        nlohmann::ordered_json doc = nlohmann::ordered_json::parse(run.out);
        EXPECT_EQ(doc["schema_version"], 1);
        EXPECT_EQ(doc["device"], device());
        EXPECT_EQ(doc["runs"], runs);
        EXPECT_EQ(doc["host"], ORVICTL_HOST);
        doc["device"] = "DEVICE";
        doc["host"] = "HOST";
        normalise_source_lines(doc);
        expect_golden(runs ? "map-runs.json" : "map.json", doc.dump(2) + "\n");
    }
}

TEST_F(OrvictlTest, MapJsonAgreesWithTheDeviceBlockForBlock) {
    script_device();
    // No --relative here: the addresses must be those of this process, because block_at() and
    // live_buffer() are called with them below.
    const tool_run run = orvictl({"--system", device(), "map", "--json"});
    ASSERT_EQ(run.code, 0) << describe(run);
    const nlohmann::json doc = nlohmann::json::parse(run.out);
    size_t general_heaps = 0;
    for (const heap_entry& e : s().registry) general_heaps += is_general(e) ? 1 : 0;
    ASSERT_EQ(doc["heaps"].size(), general_heaps);
    for (const auto& heap : doc["heaps"]) {
        // A heap is looked up by its slot number and not by its place in the list, since registry
        // entries that are no general heaps are missing from the output.
        const heap_entry& e = s().registry[heap["slot"].get<uint32_t>()];
        ASSERT_TRUE(is_general(e)) << heap.dump();
        EXPECT_EQ(heap["blocks"], e.heap.block_count) << heap["name"];
        // The address at which the next block must start, taken from the registry and then carried
        // along block by block.
        uint32_t address = e.heap.start_block;
        for (const auto& block : heap["chain"]) {
            // The chain is whole and in order: each block starts where the one before ended.
            ASSERT_EQ(block["address"]["address"], address) << block.dump();
            EXPECT_EQ(block["offset"], address - e.start);
            EXPECT_EQ(block["size"], block_at(address)->size);
            // Null when the block holds no live buffer. The comparison below works in both
            // directions: a live buffer must be printed as "buffer", and a block without one must
            // not be.
            const alloc_header* live = live_buffer(&e, address + buffer_offset);
            EXPECT_EQ(block["state"] == "buffer", live != nullptr) << block.dump();
            if (live != nullptr) {
                EXPECT_EQ(block["client"], live->id);
                EXPECT_EQ(block["requested"], live->size);
                EXPECT_EQ(block["buffer"]["address"], address + buffer_offset);
            }
            address += block["size"].get<uint32_t>();
        }
        // Beyond the count, this shows that the chain ends exactly at the heap's end, so no block
        // is missing at the tail and none runs over.
        EXPECT_EQ(address, e.heap.start_block + e.heap.total_bytes) << heap["name"];
    }
    // The script has lent the graphics heap to client 3 and the carve-out region to client 2, and
    // lends nothing of the internal memory.
    EXPECT_EQ(doc["regions"]["graphics"]["holder"], 3);
    EXPECT_EQ(doc["regions"]["carve_out"]["holder"], 2);
    EXPECT_EQ(doc["regions"]["internal_memory"]["state"], "free");
}

TEST_F(OrvictlTest, StatusOfADeviceNotStartedSaysSo) {
    // Neither the script nor orvi_boot_init() has run. That is a state to report and not an error,
    // hence exit code 0 in both formats.
    const tool_run text = orvictl({"--system", device(), "status"});
    ASSERT_EQ(text.code, 0) << describe(text);
    EXPECT_NE(text.out.find("not started"), std::string::npos) << text.out;
    const tool_run json = orvictl({"--system", device(), "status", "--json"});
    ASSERT_EQ(json.code, 0) << describe(json);
    EXPECT_EQ(nlohmann::json::parse(json.out)["started"], false);
}

TEST_F(OrvictlTest, CheckPassesASoundDevice) {
    script_device();
    const tool_run run = orvictl({"--system", device(), "check"});
    EXPECT_EQ(run.code, 0) << describe(run);
    // The line breaks on both sides demand a line of its own, so a longer word or a sentence that
    // contains "sound" does not count.
    EXPECT_NE(run.out.find("\nsound\n"), std::string::npos) << run.out;
}

// One byte of the block header of a buffer in use, flipped: every byte that the trailer's check
// value covers (the first 76 bits) must be caught, and the verdict must name heap and block.
class OrvictlCorruptHeader : public OrvictlTest, public ::testing::WithParamInterface<int> {};

TEST_P(OrvictlCorruptHeader, CheckNamesHeapAndBlock) {
    script_device();
    // The second buffer's block is damaged and not the first, so the checker has to walk past
    // sound blocks to find it.
    const uint32_t block = heap1_second_ - buffer_offset;
    // Exclusive-or changes the byte whatever it held, where storing a fixed value might leave it
    // as it was. The test parameter is the index of the byte within the header.
    addr_ptr<uint8_t>(block)[GetParam()] ^= 0x01;
    const tool_run run = orvictl({"--system", device(), "check"});
    // Exit code 1 means that the command ran and the answer is bad: a violation found, or a
    // refusal by the library. Code 2 is for requests that orvictl itself turns down.
    EXPECT_EQ(run.code, 1) << describe(run);
    EXPECT_NE(run.out.find("slot 0  HEAP1 general heap"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("VIOLATION: slot 0"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("block 0x" + orvi_test::hex(block)), std::string::npos) << run.out;
}

// Range leaves its end out: bytes 0 to 8, the nine that lie wholly within the covered bits (9 * 8
// = 72 of 76). Each index becomes a test of its own on a fresh script.
INSTANTIATE_TEST_SUITE_P(HeaderBytes, OrvictlCorruptHeader, ::testing::Range(0, 9));

// A client that wrote past the end of its 100 bytes: check names the trailer while the buffer is
// held, and is sound again once it is released.
TEST_F(OrvictlTest, CheckNamesAnOverrunTrailerUntilItsBufferIsReleased) {
    script_device();
    // The trailer starts right behind the 100 requested bytes, so these six bytes land in it and
    // leave the client's own data alone. The same 100 appears in the expected message as 0x64.
    std::memset(addr_ptr<uint8_t>(heap1_first_ + 100), 0x5C, 6);
    const tool_run run = orvictl({"--system", device(), "check"});
    EXPECT_EQ(run.code, 1) << describe(run);
    EXPECT_NE(run.out.find("VIOLATION: slot 0 (heap 0x" + orvi_test::hex(s().registry[0].start) +
                           "): block 0x" + orvi_test::hex(heap1_first_ - buffer_offset) +
                           ": live buffer of 0x64 bytes of client 0 with a damaged trailer at 0x" +
                           orvi_test::hex(heap1_first_ + 100)),
              std::string::npos)
        << run.out;
    // The release is accepted in spite of the damaged trailer. It happens in this process although
    // another one allocated the buffer: buffers belong to a client number, not to a process.
    orvi_free(heap1_first_);
    const tool_run after = orvictl({"--system", device(), "check"});
    EXPECT_EQ(after.code, 0) << describe(after);
}

// A client that wrote over the marker in front of its bytes: check names the marker while the
// buffer is held, and is sound again once it is released.
TEST_F(OrvictlTest, CheckNamesADamagedMarkerUntilItsBufferIsReleased) {
    script_device();
    // The 14 bytes directly in front of the buffer. The size word starts 20 bytes in front and
    // stays whole, which is why check can still report 0x64 bytes; the marker reads back as 0x5c5c
    // from two of the bytes written.
    std::memset(addr_ptr<uint8_t>(heap1_first_ - 14), 0x5C, 14);
    const tool_run run = orvictl({"--system", device(), "check"});
    EXPECT_EQ(run.code, 1) << describe(run);
    EXPECT_NE(run.out.find("VIOLATION: slot 0 (heap 0x" + orvi_test::hex(s().registry[0].start) +
                           "): block 0x" + orvi_test::hex(heap1_first_ - buffer_offset) +
                           ": live buffer of 0x64 bytes of client 0 with a damaged marker 0x5c5c"),
              std::string::npos)
        << run.out;
    // Compared with its earlier value and not with 0, because the script itself ends with a
    // release that is refused and counted.
    const uint32_t refused = s().failures.bad_free_count;
    orvi_free(heap1_first_);
    EXPECT_EQ(s().failures.bad_free_count, refused);
    const tool_run after = orvictl({"--system", device(), "check"});
    EXPECT_EQ(after.code, 0) << describe(after);
}

// A buffer that looks live, but whose size was written over: the library refuses it, and free
// says so instead of claiming a release.
TEST_F(OrvictlTest, FreeSaysWhenTheLibraryRefusesABufferThatLookedLive) {
    script_device();
    // Only the lowest byte of the size changes: 0x64 ^ 0xFF = 0x9B, which is 155.
    addr_ptr<uint8_t>(heap1_first_ - 20)[0] ^= 0xFF;  // 100 bytes become 155, within the block
    // The precondition of the whole test. Were the buffer not taken for live, orvictl would turn
    // the request down itself with exit code 2, and the library would never be asked.
    ASSERT_NE(live_buffer(&s().registry[0], heap1_first_), nullptr);
    const uint32_t refused = s().failures.bad_free_count;
    const tool_run run = orvictl({"--system", device(), "free", "0x" + orvi_test::hex(heap1_first_)});
    EXPECT_EQ(run.code, 1) << describe(run);
    EXPECT_NE(run.out.find("the library refused 0x" + orvi_test::hex(heap1_first_)), std::string::npos)
        << run.out;
    // The refusal reached the library, which counted it once and left the client's total at the
    // 100 bytes it still holds.
    EXPECT_EQ(s().failures.bad_free_count, refused + 1);
    EXPECT_EQ(s().id_total[0], 100u);
}

// One way to damage the shared state. `apply` is a plain function pointer, so the lambdas given
// for it cannot capture; `expected` is the part of check's output that must name the damaged
// record.
struct record_fault {
    const char* name;
    void (*apply)(shared_state&);
    const char* expected;
};

// Found by GoogleTest through the namespace of record_fault. Without it a failing case would be
// printed as raw bytes of the struct.
void PrintTo(const record_fault& fault, std::ostream* out) { *out << fault.name; }

class OrvictlRecordFault : public OrvictlTest, public ::testing::WithParamInterface<record_fault> {};

TEST_P(OrvictlRecordFault, CheckNamesTheRecord) {
    script_device();
    // Applied to the live state after the script, so that each fault is the only difference from a
    // device that check calls sound.
    GetParam().apply(s());
    const tool_run run = orvictl({"--system", device(), "check"});
    EXPECT_EQ(run.code, 1) << describe(run);
    EXPECT_NE(run.out.find(GetParam().expected), std::string::npos) << run.out;
}

// Each fault sets two records against each other instead of writing nonsense. Client 9's total,
// for example, is raised by 4 while its buffers stay as they are, and the swap puts the big heap
// into slot 4 behind the 4 MB heap in slot 3. The last lambda makes the name part of the test's
// name, so names may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Records, OrvictlRecordFault,
    ::testing::Values(
        record_fault{"total_above_live_buffers", [](shared_state& s) { s.id_total[9] += 4; },
                     "client 9: id_total"},
        record_fault{"plan_says_4mb_heap_absent", [](shared_state& s) { s.plan[plan_4mb].size = 0; },
                     "the 4 MB heap record has size 0, yet slot"},
        record_fault{"big_heap_behind_4mb_heap",
                     [](shared_state& s) { std::swap(s.registry[3], s.registry[4]); },
                     "the big heap (slot 4) comes after the 4 MB heap (slot 3)"},
        record_fault{"graphics_grown_without_big_loan",
                     [](shared_state& s) { s.plan[plan_graphics].size = 0xD00000; },
                     "graphics heap"},
        record_fault{"region_table_entry_changed", [](shared_state& s) { s.region_table[1].phys += 0x1000; },
                     "region table: entry 1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OrvictlTest, MapOfABrokenChainSaysWhereAndFails) {
    script_device();
    const uint32_t block = heap1_second_ - buffer_offset;
    block_at(block)->size = 0;  // the walk cannot go past this header
    // Taken after the damage was done: the comparison at the end is about what the commands do to
    // a damaged device, not about the damage.
    const std::vector<uint8_t> state_before = bytes_of(&s(), sizeof(shared_state));
    const std::vector<uint8_t> heap1_before = bytes_of(addr_ptr(s().heap1_base), s().heap1_size);
    const std::string svg = "/tmp/orvictl_test_" + device() + "_broken.svg";
    const tool_run run = orvictl({"--system", device(), "map", "--svg", svg});
    // The broken chain makes the exit code 1, yet the output is not cut short: the text up to the
    // break and the heaps behind it are still there.
    EXPECT_EQ(run.code, 1) << describe(run);
    EXPECT_NE(run.out.find("chain broken: block 0x" + orvi_test::hex(block) + ": size 0x0 breaks the chain"),
              std::string::npos) << run.out;
    // The heaps behind the broken one are still mapped.
    EXPECT_NE(run.out.find("slot 3  big heap"), std::string::npos) << run.out;
    const tool_run json = orvictl({"--system", device(), "map", "--json"});
    EXPECT_EQ(json.code, 1) << describe(json);
    const nlohmann::json doc = nlohmann::json::parse(json.out);
    // The same words as in the text output without their "chain broken: " in front; a heap whose
    // chain is whole has null here.
    EXPECT_EQ(doc["heaps"][0]["broken"], "block 0x" + orvi_test::hex(block) + ": size 0x0 breaks the chain");
    EXPECT_EQ(doc["heaps"][1]["broken"], nullptr);
    EXPECT_EQ(orvictl({"--system", device(), "check"}).code, 1);
    // Looking at a damaged device changes nothing of it.
    EXPECT_TRUE(bytes_of(&s(), sizeof(shared_state)) == state_before);
    EXPECT_TRUE(bytes_of(addr_ptr(s().heap1_base), s().heap1_size) == heap1_before);
    std::remove(svg.c_str());
}

TEST_F(OrvictlTest, SvgIsWellFormedWithOneRectPerBlock) {
    script_device();
    // The device name is part of the path, which keeps the picture apart from those of tests on
    // other devices.
    const std::string path = "/tmp/orvictl_test_" + device() + ".svg";
    const tool_run run = orvictl({"--system", device(), "map", "--svg", path});
    ASSERT_EQ(run.code, 0) << describe(run);
    const std::string svg = read_file(path);
    ASSERT_FALSE(svg.empty());
    expect_well_formed_xml(path);
    uint32_t blocks = 0;
    uint32_t client0_buffers = 0;
    for (const heap_entry& e : s().registry) {
        if (!is_general(e)) continue;
        blocks += e.heap.block_count;
        // Walks the chain by the sizes in the headers, as the tool does. This ends only on a sound
        // device, since a size of 0 would hold the loop in place; the script leaves the device
        // sound.
        for (uint32_t b = e.heap.start_block; b < e.heap.start_block + e.heap.total_bytes; b += block_at(b)->size) {
            const alloc_header* live = live_buffer(&e, b + buffer_offset);
            if (live != nullptr && live->id == 0) ++client0_buffers;
        }
    }
    // Each block's class starts with "block " followed by its state, so the needle with the
    // trailing space counts blocks of any state.
    EXPECT_EQ(count_of(svg, "<rect class=\"block "), blocks);
    // The loop above counts client 0's buffers in each general heap, while this needle names slot
    // 0. The numbers agree because the script gives client 0 buffers in HEAP1 alone.
    EXPECT_EQ(count_of(svg, "<rect class=\"block buffer\" fill=\"#1f77b4\" data-slot=\"0\" data-client=\"0\""),
              client0_buffers);
    EXPECT_EQ(count_of(svg, "<rect class=\"loan\""), 2u);  // graphics heap and carve-out region
    std::remove(path.c_str());
}

TEST_F(OrvictlTest, ReadingCommandsLeaveTheDeviceByteIdentical) {
    script_device();
    inspection::device_view view;
    // A view of its own, opened read-only, so that the comparison itself cannot write to the state
    // block.
    ASSERT_TRUE(inspection::open_device_view(device(), inspection::view_access::read_only, &view));
    const std::vector<uint8_t> state_before = bytes_of(view.state, sizeof(shared_state));
    const std::vector<uint8_t> heap1_before = bytes_of(addr_ptr(s().heap1_base), s().heap1_size);
    const std::vector<uint8_t> heap2_before = bytes_of(addr_ptr(s().heap2_base), s().heap2_size);
    const std::string svg = "/tmp/orvictl_test_" + device() + "_ro.svg";
    // The reading commands in their variants, with global options such as --relative and --no-lock
    // in front of the command. One that writes to the device, such as switch or alloc, must not be
    // added here.
    const std::vector<std::vector<std::string>> commands = {
        {"status"}, {"status", "--json"}, {"map"}, {"map", "--runs", "--svg", svg}, {"map", "--json"},
        {"check"},  {"--relative", "status"}, {"--no-lock", "map"}, {"watch", "--once"},
    };
    for (const auto& command : commands) {
        std::vector<std::string> args{"--system", device()};
        args.insert(args.end(), command.begin(), command.end());
        const tool_run run = orvictl(args);
        EXPECT_EQ(run.code, 0) << command[0] << ": " << describe(run);
        // Compared after each command, so a failure names the command that wrote. The heaps are
        // large and are compared once, after the loop.
        EXPECT_TRUE(bytes_of(view.state, sizeof(shared_state)) == state_before) << command[0];
    }
    EXPECT_TRUE(bytes_of(addr_ptr(s().heap1_base), s().heap1_size) == heap1_before);
    EXPECT_TRUE(bytes_of(addr_ptr(s().heap2_base), s().heap2_size) == heap2_before);
    inspection::close_device_view(&view);
    std::remove(svg.c_str());
}

// A frame of watch as the goldens hold it: the device name and the time the copy held the task
// lock vary from run to run.
std::string normalised_frame(const std::string& text, const std::string& device) {
    // The frame keeps the sentence and loses only the number: "task lock held 37 us" becomes "task
    // lock held N us".
    static const std::regex held("task lock held [0-9]+ us");
    return std::regex_replace(replace_all(text, device, "DEVICE"), held, "task lock held N us");
}

std::vector<std::string> lines_of(const std::string& text) {
    // Line ends are dropped, and so is a last line without one: "a\nb" gives only "a". That suits
    // output still being written; log_lines below is the strict counterpart.
    std::vector<std::string> lines;
    size_t begin = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', begin)) {
        lines.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return lines;
}

// The first line of `text` that holds `needle`, or "".
std::string line_with(const std::string& text, const std::string& needle) {
    for (const std::string& line : lines_of(text)) {
        if (line.find(needle) != std::string::npos) return line;
    }
    // The empty string stands for "not found", and the terminal test compares with it directly.
    return "";
}

// A bar draws one "#" for each column in use, so more of them between two frames means that the
// heap has filled up.
size_t in_use_columns(const std::string& bar_line) { return count_of(bar_line, "#"); }

TEST_F(OrvictlTest, WatchOnceMatchesGolden) {
    script_device();
    // The empty value removes COLUMNS from the tool's environment; otherwise the width of the
    // shell that started the tests would decide the layout.
    const tool_run run = orvictl({"--system", device(), "--relative", "watch", "--once"}, {{"COLUMNS", ""}});
    ASSERT_EQ(run.code, 0) << describe(run);
    expect_golden("watch.txt", normalised_frame(run.out, device()));
}

TEST_F(OrvictlTest, WatchCopiesUnderTheTaskLock) {
    ASSERT_EQ(orvi_boot_init(), 1u);
    // From here until zik_task_free() only expectations may stand: an assertion would leave the
    // test with the lock still held and the first orvictl waiting for it.
    zik_task_lock();
    const started_tool waiting = start_orvictl({"--system", device(), "watch", "--once"});
    // Run to its end while this process still holds the lock. If --no-lock took the lock after
    // all, this call would not return.
    const tool_run unlocked = orvictl({"--system", device(), "--no-lock", "watch", "--once"});
    // Time enough for the first orvictl to have drawn, had it not waited for the lock. Its output
    // file must still be empty.
    pause_ms(300);
    EXPECT_EQ(read_file(waiting.out_path), "") << "watch drew while another process held the task lock";
    zik_task_free();
    // With the lock free the waiting process goes on and ends by itself because of --once.
    const tool_run run = finish_orvictl(waiting);
    EXPECT_EQ(run.code, 0) << describe(run);
    EXPECT_NE(run.out.find("Top clients"), std::string::npos) << run.out;
    EXPECT_EQ(unlocked.code, 0) << describe(unlocked);
    EXPECT_NE(unlocked.out.find("Top clients"), std::string::npos) << unlocked.out;
}

TEST_F(OrvictlTest, WatchFitsTheWidthWithBarsAlike) {
    script_device();
    // Narrow, ordinary and wide: the layout has to change between 80 and 200 columns, as checked
    // below.
    for (const size_t width : {40u, 80u, 200u}) {
        const tool_run run = orvictl({"--system", device(), "watch", "--once"}, {{"COLUMNS", std::to_string(width)}});
        ASSERT_EQ(run.code, 0) << describe(run);
        std::set<size_t> bar_widths;
        for (const std::string& line : lines_of(run.out)) {
            EXPECT_LE(line.size(), width) << line;
            // A bar runs from " [" to the next "]". Without an opening bracket `open` is npos, the
            // second search then finds nothing either, and the line is passed over.
            const size_t open = line.find(" [");
            const size_t close = line.find(']', open);
            // The distance counts the space and the opening bracket too: " [####]" gives 6 for
            // four columns. That does not matter, as the widths are only compared with each other.
            if (open != std::string::npos && close != std::string::npos) bar_widths.insert(close - open);
        }
        // Exactly one width also means that at least one bar was found; an output without bars
        // would give an empty set and fail.
        EXPECT_EQ(bar_widths.size(), 1u) << "bars of different widths at " << width << " columns:\n" << run.out;
        // Wide enough, the figures stand beside the bars; otherwise on a line of their own.
        const std::string heap1 = line_with(run.out, "HEAP1 general heap [");
        // The bar's line holds the figures, known by "blocks,", at 200 columns and at no smaller
        // width tried here.
        EXPECT_EQ(heap1.find("blocks,") != std::string::npos, width == 200) << run.out;
        EXPECT_EQ(count_of(run.out, "HEAP1 general heap ["), 1u) << run.out;
    }
}

TEST_F(OrvictlTest, WatchWithoutATerminalPrintsFramesWithRatesAndMarksUntilCtrlC) {
    ASSERT_EQ(orvi_boot_init(), 1u);
    const started_tool watch = start_orvictl({"--system", device(), "watch", "--interval", "50"}, {{"COLUMNS", ""}});
    // Waits up to 10 s until the output shows `needle` after the first `after`.
    const auto output_shows = [&](const std::string& needle, const std::string& after = "") {
        for (int tries = 0; tries < 200; ++tries) {
            const std::string out = read_file(watch.out_path);
            const size_t from = out.find(after);
            if (from != std::string::npos && out.find(needle, from) != std::string::npos) return true;
            pause_ms(50);
        }
        return false;
    };
    // The first frame must be out before anything is allocated. The rates and the "*" marks
    // compare a frame with the one before, so there has to be one that shows the device at rest.
    ASSERT_TRUE(output_shows("allocations 0.0/s, releases 0.0/s")) << read_file(watch.out_path);
    const uint32_t buffer = orvi_malloc(0x200000, 9);
    ASSERT_NE(buffer, 0u);
    // The star marks a line that changed since the frame before; 3 is the slot of the big heap,
    // where the 2 MB went.
    EXPECT_TRUE(output_shows("* 3 big heap")) << read_file(watch.out_path);
    const std::string client = "* client 9   attr 0x10   holds 0x200000";
    EXPECT_TRUE(output_shows(client)) << read_file(watch.out_path);
    orvi_free(buffer);
    // A client that holds nothing leaves the top clients.
    EXPECT_TRUE(output_shows("(no client holds anything)", client)) << read_file(watch.out_path);
    // Client 12 gets nothing for these 64 bytes (0x40), and 0x400 is no live buffer: one refusal
    // of each kind, for the two failure lines to show.
    ASSERT_EQ(orvi_malloc(64, 12), 0u);
    orvi_free(0x400);
    EXPECT_TRUE(output_shows("* allocations refused  1  (last: client 12, 0x40 bytes)")) << read_file(watch.out_path);
    EXPECT_TRUE(output_shows("* bad releases         1  (last address 0x00000400)")) << read_file(watch.out_path);
    // Where the interrupt could be sent, the tool must end with exit code 0, as after any normal
    // end. Where this returns false the exit code says nothing and is not checked.
    const bool interrupted = orvi_test::interrupt_program(watch.pid);
    const tool_run run = finish_orvictl(watch);
    if (interrupted) {
        EXPECT_EQ(run.code, 0) << describe(run);
    }
    // One frame after each change counts it: one buffer in 50 ms or so.
    const std::regex rates("allocations ([0-9.]+)/s, releases ([0-9.]+)/s");
    // Most frames say 0.0, as nothing happened in their interval, so the highest rate over the
    // whole output is what counts. One buffer in a frame of 50 ms reads as 20 a second.
    double most_allocations = 0;
    double most_releases = 0;
    for (auto it = std::sregex_iterator(run.out.begin(), run.out.end(), rates); it != std::sregex_iterator(); ++it) {
        most_allocations = std::max(most_allocations, std::stod((*it)[1]));
        most_releases = std::max(most_releases, std::stod((*it)[2]));
    }
    EXPECT_GT(most_allocations, 0.0) << run.out;
    EXPECT_GT(most_releases, 0.0) << run.out;
}

TEST_F(OrvictlTest, WatchRatesCountEveryAllocationAlsoTheOnesGoneBeforeTheNextFrame) {
    ASSERT_EQ(orvi_boot_init(), 1u);
    // A long interval, so that the burst of allocations below fits between two frames.
    const started_tool watch = start_orvictl({"--system", device(), "watch", "--interval", "400"}, {{"COLUMNS", ""}});
    const std::regex rates("allocations ([0-9.]+)/s, releases ([0-9.]+)/s");
    // The highest rate printed so far: group 1 of the pattern holds the allocations, group 2 the
    // releases.
    const auto most = [&](size_t group) {
        const std::string out = read_file(watch.out_path);
        double found = 0;
        for (auto it = std::sregex_iterator(out.begin(), out.end(), rates); it != std::sregex_iterator(); ++it) {
            found = std::max(found, std::stod((*it)[group]));
        }
        return found;
    };
    // Waits up to 4 s for the first frame; without it the burst would fall before the tool's first
    // count and no rate would show it.
    for (int tries = 0; tries < 200 && read_file(watch.out_path).find("allocations 0.0/s") == std::string::npos; ++tries) {
        pause_ms(20);
    }
    // 200 buffers that come and go within one frame: no two frames see any of them.
    for (int i = 0; i < 200; ++i) orvi_free(orvi_malloc(0x1000, 9));
    for (int tries = 0; tries < 200 && most(1) == 0; ++tries) pause_ms(20);
    // Longer than one interval, so that another frame is out in case the burst fell across the
    // edge between two.
    pause_ms(500);
    const double allocations = most(1), releases = most(2);
    const bool interrupted = orvi_test::interrupt_program(watch.pid);
    const tool_run run = finish_orvictl(watch);
    if (interrupted) {
        EXPECT_EQ(run.code, 0) << describe(run);
    }
    // 200 in one frame of about 0.4 s: some 500 a second (the frame may last longer on a busy machine).
    EXPECT_GT(allocations, 150.0) << run.out;
    EXPECT_GT(releases, 150.0) << run.out;
    EXPECT_LT(allocations, 200.0 / 0.3) << run.out;
}

// sh's quoting of `words`, each as one word.
std::string shell_words(const std::vector<std::string>& words) {
    // Makes one sh command line from separate words. Single quotes keep spaces, $ and ; as they
    // are; a quote within a word closes the quoting, adds an escaped quote and opens it again, so
    // it's becomes 'it'\''s'. An empty word becomes '' and is not lost.
    std::string text;
    for (const std::string& word : words) {
        text += (text.empty() ? "'" : " '") + replace_all(word, "'", "'\\''") + "'";
    }
    return text;
}

// A tmux server of the test's own (its own socket, no configuration), with one session whose pane
// is the terminal under test. The server goes when the object does.
class tmux_terminal {
public:
    explicit tmux_terminal(const std::string& name) : socket_("/tmp/orvictl_test_" + name + ".tmux") {}
    // Also ends the pane's shell, which otherwise would sleep on for minutes. The result is
    // ignored, since after a failed start there is no server to end.
    ~tmux_terminal() {
        run({"kill-server"});
        std::remove(socket_.c_str());
    }
    // Not copyable: the copy's destructor would end the server that the other object still uses.
    tmux_terminal(const tmux_terminal&) = delete;
    tmux_terminal& operator=(const tmux_terminal&) = delete;

    // Starts detached, because the test itself may have no terminal, and with a fixed size, so
    // that the layout under test does not depend on where it runs. True only says that tmux made
    // the session, not that `command` works.
    bool start(const std::string& command, int columns, int rows) {
        return run({"-f", "/dev/null", "new-session", "-d", "-x", std::to_string(columns), "-y",
                    std::to_string(rows), command});
    }
    // The visible text of the pane. If tmux fails, its error message stands here instead, which
    // then shows up in the test's failure text.
    std::string screen() {
        std::string text;
        run({"capture-pane", "-p"}, &text);
        return text;
    }
    // Returns once tmux has passed the keys on; what the program does with them has to be waited
    // for.
    bool keys(const std::string& keys) { return run({"send-keys", keys}); }
    // Polls the pane for up to 10 s until `shows` holds for it; the last screen either way.
    template <typename Condition>
    std::string wait_until(Condition shows) {
        std::string text;
        for (int tries = 0; tries < 200; ++tries) {
            text = screen();
            if (shows(text)) break;
            pause_ms(50);
        }
        return text;
    }

private:
    // The one way to tmux: puts the program and the socket in front, and joins error output with
    // normal output. `out` is filled after a failure too.
    bool run(std::vector<std::string> args, std::string* out = nullptr) {
        args.insert(args.begin(), {"tmux", "-S", socket_});
        FILE* pipe = popen((shell_words(args) + " 2>&1").c_str(), "r");
        if (pipe == nullptr) return false;
        std::string text;
        char buffer[4096];
        // Reads to the end before pclose(), so that tmux does not fail or stall on a pipe that
        // nobody empties.
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
        const int status = pclose(pipe);
        if (out != nullptr) *out = text;
        // 0 only for a normal exit with code 0; a tmux that failed, was killed or could not be
        // waited for gives false.
        return status == 0;
    }

    std::string socket_;
};

TEST_F(OrvictlTest, WatchOnATerminalShowsANewBufferEndsOnQAndRestoresTheTerminal) {
    // ncurses draws the screen, and tmux is a Linux terminal: the Win32 and armhf builds print
    // plain lines alone, which the other watch tests cover.
    if (!ORVICTL_HAS_SCREEN) GTEST_SKIP() << "this build of orvictl has no terminal library";
    if (system("command -v tmux >/dev/null 2>&1") != 0) {
        FAIL() << "tmux is missing (scripts/setup.sh installs it)";
    }
    ASSERT_EQ(orvi_boot_init(), 1u);
    const std::string files = "/tmp/orvictl_test_" + device();
    // The command is put together as words here because the pane's shell starts the tool, not
    // start_orvictl.
    std::vector<std::string> watch = orvi_test::target_command(ORVICTL_PATH);
    watch.insert(watch.end(), {"--system", device(), "watch", "--interval", "100"});
    // The pane's shell notes the terminal's settings before and after, and watch's exit code.
    const std::string script = "stty -g > " + files + ".before; " + shell_words(watch) + "; echo $? > " + files +
                               ".code.new; stty -g > " + files + ".after; mv " + files + ".code.new " + files +
                               ".code; exec sleep 600";
    tmux_terminal terminal(device());
    ASSERT_TRUE(terminal.start(script, 120, 40));

    const std::string before = terminal.wait_until(
        [](const std::string& text) { return text.find("Top clients") != std::string::npos; });
    ASSERT_NE(before.find("orvictl watch: device " + device() + ", started, every 100 ms; q quits"),
              std::string::npos) << before;
    // Client 9 must be missing first; otherwise the wait for its line further down would be over
    // before the allocation showed.
    EXPECT_EQ(line_with(before, "client 9 "), "") << before;
    const std::string big_before = line_with(before, "big heap  ");
    ASSERT_NE(big_before, "") << before;

    // Another process allocates 2 MB of the big heap for client 9.
    const tool_run alloc = orvictl({"--system", device(), "alloc", "0x200000", "--id", "9"});
    ASSERT_EQ(alloc.code, 0) << describe(alloc);
    const std::string after = terminal.wait_until(
        [](const std::string& text) { return text.find("client 9 ") != std::string::npos; });
    EXPECT_NE(line_with(after, "* client 9   attr 0x10   holds 0x200000"), "") << after;
    const std::string big_after = line_with(after, "big heap  ");
    // rfind with position 0 tests only the start of the line, where the mark has to stand.
    EXPECT_EQ(big_after.rfind("* ", 0), 0u) << "the big heap's bar is not marked as changed:\n" << after;
    // At least five more columns: enough to show that the bar follows the 2 MB, without fixing the
    // exact scale.
    EXPECT_GE(in_use_columns(big_after), in_use_columns(big_before) + 5) << big_before << "\n" << big_after;

    ASSERT_TRUE(terminal.keys("q"));
    // Waits up to 10 s for the renamed file, which says that both the exit code and the settings
    // afterwards have been written.
    for (int tries = 0; tries < 200 && read_file(files + ".code").empty(); ++tries) pause_ms(50);
    EXPECT_EQ(read_file(files + ".code"), "0\n") << terminal.screen();
    // The terminal is as it was: the same settings, and the screen watch drew has gone.
    EXPECT_FALSE(read_file(files + ".before").empty());
    EXPECT_EQ(read_file(files + ".after"), read_file(files + ".before"));
    const std::string left = terminal.screen();
    // "Heaps (" belongs to watch's picture. Gone from the pane, it shows that the earlier screen
    // came back.
    EXPECT_EQ(left.find("Heaps ("), std::string::npos) << left;
    for (const char* suffix : {".before", ".after", ".code"}) std::remove((files + suffix).c_str());
}

TEST_F(OrvictlTest, SwitchChangesThatSwitchAndNothingElse) {
    script_device();
    const std::vector<uint8_t> before = bytes_of(&s(), sizeof(shared_state));
    // The position of this one switch within the whole block, so that the comparison below can
    // leave out its four bytes and nothing more.
    const size_t word = offsetof(shared_state, switches) + offsetof(debug_switches, snap_on_free);

    const tool_run on = orvictl({"--system", device(), "switch", "snap-on-free", "on"});
    ASSERT_EQ(on.code, 0) << describe(on);
    EXPECT_EQ(on.out, "snap-on-free: on (was off)\n");
    const std::vector<uint8_t> after = bytes_of(&s(), sizeof(shared_state));
    for (size_t i = 0; i < before.size(); ++i) {
        if (i >= word && i < word + 4) continue;
        // Stops at the first changed byte, whose index leads to the field of shared_state that was
        // touched.
        ASSERT_EQ(before[i], after[i]) << "byte " << i << " of the shared state block changed";
    }
    EXPECT_EQ(s().switches.snap_on_free, 1u);

    // Spelled with underscores this time; both spellings name the same switch.
    const tool_run off = orvictl({"--system", device(), "switch", "snap_on_free", "off"});
    ASSERT_EQ(off.code, 0) << describe(off);
    // Back to the first state in each byte, so switching leaves no other trace in the block, such
    // as a count or an event in the record.
    EXPECT_TRUE(bytes_of(&s(), sizeof(shared_state)) == before);
}

// The library obeys a switch that orvictl set: with snap-on-alloc off an allocation of another
// process leaves the snapshot area as it was; on, the next allocation takes a snapshot first.
TEST_F(OrvictlTest, TheLibraryObeysASwitchSetByOrvictl) {
    script_device();
    const std::vector<uint8_t> snapshot = bytes_of(&s().snapshot, sizeof(snapshot_area));
    const uint32_t heap1_used = s().snapshot.counters[0].used_blocks;  // at the script's bad release
    // The first of two like allocations, made with the switch off. Apart from the missing
    // snapshot, it adds the one block that the later snapshot has to show.
    ASSERT_EQ(orvictl({"--system", device(), "alloc", "4096", "--id", "0"}).code, 0);
    EXPECT_TRUE(bytes_of(&s().snapshot, sizeof(snapshot_area)) == snapshot) << "a snapshot without its switch";
    const tool_run on = orvictl({"--system", device(), "switch", "snap-on-alloc", "on"});
    ASSERT_EQ(on.code, 0) << describe(on);
    ASSERT_EQ(orvictl({"--system", device(), "alloc", "4096", "--id", "0"}).code, 0);
    EXPECT_FALSE(bytes_of(&s().snapshot, sizeof(snapshot_area)) == snapshot) << "no snapshot with snap-on-alloc on";
    // It saw HEAP1 with the buffer of the allocation before it.
    EXPECT_EQ(s().snapshot.counters[0].used_blocks, heap1_used + 1);
    const tool_run status = orvictl({"--system", device(), "status", "--json"});
    ASSERT_EQ(status.code, 0) << describe(status);
    const nlohmann::json doc = nlohmann::json::parse(status.out);
    EXPECT_EQ(doc["switches"]["snap_on_alloc"], true);
    EXPECT_EQ(doc["snapshot"][0]["counters"]["used_blocks"], s().snapshot.counters[0].used_blocks);
}

TEST_F(OrvictlTest, AllocFreeAndReportGoThroughTheExports) {
    ASSERT_EQ(orvi_boot_init(), 1u);
    const tool_run alloc = orvictl({"--system", device(), "alloc", "4096", "--id", "0"});
    ASSERT_EQ(alloc.code, 0) << describe(alloc);
    // alloc prints the address first; with base 16 std::stoul accepts the 0x in front and stops at
    // what follows the digits.
    const uint32_t address = static_cast<uint32_t>(std::stoul(alloc.out, nullptr, 16));
    // The process has exited; the buffer belongs to client 0 and stays.
    const alloc_header* live = live_buffer(&s().registry[0], address);
    ASSERT_NE(live, nullptr) << alloc.out;
    EXPECT_EQ(live->size, 4096u);
    EXPECT_EQ(s().id_total[0], 4096u);

    // Both numbers in hex this time: 0x9 is client 9, and 0x1000 is 4096 bytes.
    const tool_run hex_alloc = orvictl({"--system", device(), "alloc", "0x1000", "--id", "0x9"});
    ASSERT_EQ(hex_alloc.code, 0) << describe(hex_alloc);
    EXPECT_EQ(s().id_total[9], 0x1000u);

    const tool_run refused = orvictl({"--system", device(), "alloc", "64", "--id", "12"});
    // Well-formed, but refused by the library for client 12: exit code 1, and the library counts
    // the failure.
    EXPECT_EQ(refused.code, 1) << describe(refused);
    EXPECT_EQ(s().failures.alloc_fail_count, 1u);

    const tool_run release = orvictl({"--system", device(), "free", "0x" + orvi_test::hex(address)});
    ASSERT_EQ(release.code, 0) << describe(release);
    EXPECT_NE(release.out.find("client 0, 0x1000 bytes"), std::string::npos) << release.out;
    EXPECT_EQ(s().id_total[0], 0u);

    // Released already: refused before the library sees it, so the failure record stays.
    const tool_run again = orvictl({"--system", device(), "free", "0x" + orvi_test::hex(address)});
    // Here orvictl turns the request down itself, hence code 2 and not the 1 of a refusal by the
    // library.
    EXPECT_EQ(again.code, 2) << describe(again);
    EXPECT_NE(again.err.find("no live buffer"), std::string::npos) << again.err;
    EXPECT_EQ(s().failures.bad_free_count, 0u);

    const tool_run report = orvictl({"--system", device(), "report"});
    ASSERT_EQ(report.code, 0) << describe(report);
    // One line for each of the 26 client numbers, those that hold nothing included.
    EXPECT_EQ(count_of(report.out, "[ORVI_ID] "), 26u) << report.out;
    EXPECT_NE(report.out.find("[ORVI_ID] 9  Total 0X1000 Max 0X1000 \n"), std::string::npos) << report.out;
}

// A request that orvictl has to turn down. `message` is the part of the error output that must
// name the cause; `name` only tells the cases apart in a failure text.
struct bad_request {
    const char* name;
    std::vector<std::string> args;
    const char* message;
};

TEST_F(OrvictlTest, ErrorsSayWhatIsWrongAndExitNonZero) {
    ASSERT_EQ(orvi_boot_init(), 1u);
    // No device of this name exists, and none may come into being through the requests below.
    const std::string missing = "nosuch-" + device();
    // The values sit close to the limits: 4294967296 is 2^32, one more than a 32-bit size can
    // hold, and 60001 ms is one past the longest interval. "12z" and "0x1g" begin like numbers, so
    // reading only the leading digits would accept them.
    const std::vector<bad_request> cases = {
        {"unknown device", {"--system", missing, "status"}, "no such device: "},
        {"unknown device for check", {"--system", missing, "check"}, "no such device: "},
        {"unknown device for switch", {"--system", missing, "switch", "snap-on-free", "on"}, "no such device: "},
        {"malformed size", {"--system", device(), "alloc", "12z", "--id", "0"}, "malformed number for SIZE: '12z'"},
        {"bare 0x", {"--system", device(), "alloc", "0x", "--id", "0"}, "malformed number"},
        {"size past 32 bits", {"--system", device(), "alloc", "4294967296", "--id", "0"}, "malformed number"},
        {"malformed id", {"--system", device(), "alloc", "16", "--id", "zero"}, "malformed number for --id"},
        {"malformed address", {"--system", device(), "free", "0x1g"}, "malformed number for ADDRESS"},
        {"address in no heap", {"--system", device(), "free", "0x400"}, "lies in no heap"},
        {"unknown switch", {"--system", device(), "switch", "snap-on-everything", "on"}, "no such switch"},
        {"switch state", {"--system", device(), "switch", "snap-on-free", "maybe"}, "'on' or 'off'"},
        {"unknown option", {"--system", device(), "status", "--bogus"}, "bogus"},
        {"no command", {"--system", device()}, "subcommand"},
        {"unknown device for watch", {"--system", missing, "watch", "--once"}, "no such device: "},
        {"interval too short", {"--system", device(), "watch", "--interval", "5"}, "--interval must lie between 10 and 60000 ms"},
        {"interval too long", {"--system", device(), "watch", "--interval", "60001"}, "--interval must lie between"},
        {"malformed interval", {"--system", device(), "watch", "--interval", "1s"}, "malformed number for --interval"},
    };
    // A copy of the whole state, compared once after all requests: neither the device's figures
    // nor its failure counts may move, so these requests must end before the library handles them.
    const shared_state before = s();
    for (const bad_request& c : cases) {
        const tool_run run = orvictl(c.args);
        EXPECT_EQ(run.code, 2) << c.name << ": " << describe(run);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.name << ": " << describe(run);
    }
    EXPECT_EQ(std::memcmp(&before, &s(), sizeof before), 0) << "a refused request changed the device";
    EXPECT_FALSE(host::device_exists(missing)) << "looking at a missing device created it";

    // The same through ORVI_SYSTEM, which the platform reads when the tool loads.
    const tool_run by_env = orvictl({"map"}, {{"ORVI_SYSTEM", missing}});
    EXPECT_EQ(by_env.code, 2) << describe(by_env);
    EXPECT_NE(by_env.err.find("no such device: " + missing), std::string::npos) << by_env.err;
    EXPECT_FALSE(host::device_exists(missing)) << "loading the tool created the device ORVI_SYSTEM names";
}

// A device whose state another build made (its host header is not this build's): every command
// that looks at it or goes through the library refuses it in words, and nothing of it changes.
TEST_F(OrvictlTest, ADeviceOfAnotherBuildIsRefusedAndLeftAsItIs) {
    // A device of its own, since its header gets spoiled; --create lets the first alloc bring it
    // into being.
    const std::string other = "other-" + device();
    const tool_run made = orvictl({"--system", other, "alloc", "--create", "64", "--id", "0"});
    ASSERT_EQ(made.code, 0) << describe(made);
    host::state_object_mapping mapping;
    ASSERT_TRUE(host::map_state_object(other, true, &mapping));
    static_cast<uint32_t*>(mapping.address)[1] += 1;  // the header's version word
    // Taken after the version was changed, and over the whole mapping, so it covers the header as
    // well as the state.
    const std::vector<uint8_t> before = bytes_of(mapping.address, mapping.length);
    const std::string message = "device '" + other + "' was made by another build";
    // Commands that only read and commands that go through the library. The address given to free
    // need not be a live buffer, because the refusal has to come before it is looked at.
    const std::vector<std::vector<std::string>> commands = {
        {"status"}, {"status", "--json"}, {"map", "--json"}, {"check"}, {"watch", "--once"},
        {"switch", "snap-on-free", "on"}, {"alloc", "64", "--id", "0"}, {"free", "0x21000400"}, {"report"},
    };
    for (const auto& command : commands) {
        std::vector<std::string> args{"--system", other};
        args.insert(args.end(), command.begin(), command.end());
        const tool_run run = orvictl(args);
        EXPECT_EQ(run.code, 2) << command[0] << ": " << describe(run);
        EXPECT_NE(run.err.find("orvictl: " + message), std::string::npos) << command[0] << ": " << describe(run);
    }
    // Named by ORVI_SYSTEM, which the platform attaches to as the tool loads.
    const tool_run by_env = orvictl({"status"}, {{"ORVI_SYSTEM", other}});
    EXPECT_EQ(by_env.code, 2) << describe(by_env);
    EXPECT_NE(by_env.err.find("orvictl: " + message), std::string::npos) << describe(by_env);
    // One comparison after all the commands, those started through ORVI_SYSTEM included.
    EXPECT_TRUE(bytes_of(mapping.address, mapping.length) == before) << "a refused command changed the device";
    host::unmap_state_object(&mapping);
    // A power cycle is what mends it.
    const tool_run reset = orvictl({"--system", other, "reset"});
    EXPECT_EQ(reset.code, 0) << describe(reset);
    EXPECT_FALSE(host::device_exists(other));
}

TEST_F(OrvictlTest, ResetPowerCyclesWithAWarning) {
    ASSERT_EQ(orvi_boot_init(), 1u);
    const tool_run run = orvictl({"--system", device(), "reset"});
    ASSERT_EQ(run.code, 0) << describe(run);
    // The warning goes to the error output while the exit code stays 0. It concerns processes such
    // as this one, which still has the device in use.
    EXPECT_NE(run.err.find("keep their mappings"), std::string::npos) << run.err;
    EXPECT_FALSE(host::device_exists(device()));
    // The name is gone after the first reset, so the second finds no device and turns the request
    // down with code 2.
    const tool_run again = orvictl({"--system", device(), "reset"});
    EXPECT_EQ(again.code, 2) << describe(again);
}

// --- the record of decisions: log and trace -----------------------------------------------------

// The lines of `orvictl log`, split at their line ends ("\n"; a library line keeps its "\r").
std::vector<std::string> log_lines(const std::string& out) {
    // Unlike lines_of this keeps the line ends, so that the pieces put together again can be
    // compared byte for byte with the library's output.
    std::vector<std::string> lines;
    size_t begin = 0;
    for (size_t end = out.find('\n'); end != std::string::npos; end = out.find('\n', begin)) {
        lines.push_back(out.substr(begin, end + 1 - begin));
        begin = end + 1;
    }
    // Text after the last line end is a failure and not dropped. Empty output passes and gives no
    // lines.
    EXPECT_EQ(begin, out.size()) << "output ends in the middle of a line";
    return lines;
}

// The event number of a log line ("#42 ...").
uint64_t seq_of(const std::string& line) { return std::stoull(line.substr(1)); }

TEST_F(OrvictlTest, LogIsTheLibrarysOwnLinesPrefixedByTimeProcessAndThread) {
    script_device();
    // Taken before orvictl runs, so that it holds what the library had printed up to that point.
    const std::string printed = take_debug_output();
    const tool_run run = orvictl({"--system", device(), "log"});
    ASSERT_EQ(run.code, 0) << describe(run);
    EXPECT_EQ(run.err, "");
    const std::regex prefix("^#([0-9]+) [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} pid "
                            "([0-9]+) tid [0-9]+  \\[");
    std::string library_words;
    uint64_t seq = 0;
    size_t releases = 0;
    for (const std::string& line : log_lines(run.out)) {
        std::smatch match;
        ASSERT_TRUE(std::regex_search(line, match, prefix)) << line;
        // Counted up from 1 with each line, which shows order and completeness together: a
        // skipped, repeated or swapped event breaks the sequence.
        EXPECT_EQ(std::stoull(match[1]), ++seq) << "oldest first, none left out";
        // The prefix holds no "[", so the first one begins the event's own text.
        const std::string text = line.substr(line.find('['));
        // Lines with this tag tell of events for which the library printed nothing, such as
        // ordinary releases. They are kept out of library_words, or the comparison with the debug
        // output could not hold.
        if (text.rfind("[ORVI_RECORD] ", 0) == 0) {
            releases += text.find("released.") != std::string::npos ? 1 : 0;
        } else {
            library_words += text;
        }
    }
    EXPECT_EQ(library_words, printed) << "the log's library lines are the debug output, byte for byte";
    EXPECT_EQ(releases, 2u) << "the two releases of live buffers, in words of the record";
    EXPECT_EQ(count_of(run.out, "[ORVI_RECORD] free addr=0x400 is no live buffer"), 1u) << run.out;

    // --client: only what is about that client; --json: the same events as objects.
    const tool_run client = orvictl({"--system", device(), "log", "--client", "0"});
    ASSERT_EQ(client.code, 0) << describe(client);
    const std::vector<std::string> lines = log_lines(client.out);
    EXPECT_EQ(lines.size(), 3u) << client.out;  // two served, one released
    // The comma belongs to the needle, so that only the number 0 itself matches.
    for (const std::string& line : lines) EXPECT_NE(line.find("id=0,"), std::string::npos) << line;
    const tool_run json = orvictl({"--system", device(), "log", "--json", "--client", "0"});
    ASSERT_EQ(json.code, 0) << describe(json);
    const std::vector<std::string> objects = log_lines(json.out);
    // Asserted, because the loop below uses the same index for both lists.
    ASSERT_EQ(objects.size(), lines.size());
    for (size_t i = 0; i < objects.size(); ++i) {
        const nlohmann::json event = nlohmann::json::parse(objects[i]);
        EXPECT_EQ(event["seq"].get<uint64_t>(), seq_of(lines[i]));
        EXPECT_EQ(event["id"], 0);
        // The two spaces at the end close the thread number: without them, thread 12 would also be
        // found in a line of thread 123.
        EXPECT_NE(lines[i].find("pid " + std::to_string(event["process"].get<uint32_t>()) + " tid " +
                                std::to_string(event["thread"].get<uint32_t>()) + "  "),
                  std::string::npos)
            << lines[i];
        // The text is the same in both formats, its line end included.
        EXPECT_EQ(event["text"].get<std::string>(), lines[i].substr(lines[i].find('[')));
        for (const char* key : {"time_us", "time", "thread", "kind", "class", "words", "slot", "address",
                                "size", "result", "extra"}) {
            EXPECT_TRUE(event.contains(key)) << key << " in " << objects[i];
        }
    }
    EXPECT_EQ(nlohmann::json::parse(objects[0])["kind"], "alloc_served");
    EXPECT_EQ(nlohmann::json::parse(objects[0])["words"], "library");
}

TEST_F(OrvictlTest, LogAcrossTheWrapCountsTheLostAndKeepsLastAndSinceRight) {
    ASSERT_EQ(orvi_boot_init(), 1u);
    // Each round writes two events, one for the allocation and one for the release, so this gives
    // about 1000 more than the ring holds and the oldest are overwritten.
    for (uint32_t i = 0; i < decision_ring_events / 2 + 500; ++i) orvi_free(orvi_malloc(100, 4));
    // The number of events ever written, which is also the number of the newest one. The ring
    // keeps the last decision_ring_events of them, so what lies before is lost.
    const uint64_t written = s().decisions.written;
    const uint64_t lost = written - decision_ring_events;
    ASSERT_GT(written, decision_ring_events);

    const tool_run all = orvictl({"--system", device(), "log"});
    ASSERT_EQ(all.code, 0) << describe(all);
    const std::vector<std::string> lines = log_lines(all.out);
    ASSERT_EQ(lines.size(), decision_ring_events);
    EXPECT_EQ(seq_of(lines.front()), lost + 1);
    EXPECT_EQ(seq_of(lines.back()), written);
    // Lost events are a notice on the error output and not a failure. The numbers run from 1, so
    // the lost ones are 1 to `lost`.
    EXPECT_NE(all.err.find("the ring has wrapped: " + std::to_string(lost) + " events (1 to " +
                           std::to_string(lost) + ") were lost"),
              std::string::npos)
        << all.err;

    const tool_run last = orvictl({"--system", device(), "log", "--last", "5"});
    ASSERT_EQ(last.code, 0) << describe(last);
    const std::vector<std::string> five = log_lines(last.out);
    ASSERT_EQ(five.size(), 5u);
    // Both ends count: five events that end at number 100 begin at 96.
    EXPECT_EQ(seq_of(five.front()), written - 4);
    EXPECT_EQ(seq_of(five.back()), written);

    // --since N asks for the events after N. From written - 100 there are 100; from `lost` exactly
    // the whole ring, with nothing missing; from lost - 7 the ring again, but seven of the events
    // asked for are gone; from `written` none.
    const struct {
        uint64_t since;
        size_t lines;
        uint64_t lost;
    } cases[] = {{written - 100, 100, 0}, {lost, decision_ring_events, 0}, {lost - 7, decision_ring_events, 7},
                 {written, 0, 0}};
    for (const auto& c : cases) {
        const tool_run since = orvictl({"--system", device(), "log", "--since", std::to_string(c.since)});
        ASSERT_EQ(since.code, 0) << describe(since);
        const std::vector<std::string> got = log_lines(since.out);
        EXPECT_EQ(got.size(), c.lines) << "--since " << c.since;
        if (!got.empty()) {
            // The first line follows whichever is later, the number asked for or the last lost
            // event.
            EXPECT_EQ(seq_of(got.front()), std::max(c.since, lost) + 1);
        }
        // The notice counts only the lost events that were asked for: 7 in the third case,
        // although about a thousand are gone.
        EXPECT_EQ(since.err.find("wrapped: " + std::to_string(c.lost) + " events") != std::string::npos,
                  c.lost != 0)
            << "--since " << c.since << ": " << since.err;
    }
}

TEST_F(OrvictlTest, LogSkipsAndCountsADamagedEventAndNeverPrintsIt) {
    script_device();
    inspection::device_view view;
    ASSERT_TRUE(inspection::open_device_view(device(), inspection::view_access::read_write, &view));
    // Event numbers start at 1 and the ring has not wrapped, so event n lies at index n - 1. The
    // changed address no longer fits the rest of the event.
    view.state->decisions.events[9].fields.address ^= 0x1000;  // event #10
    view.state->decisions.events[11].seq = 0;                  // event #12, as a writer that died
    // The damage is done before the tool starts, so both formats read the same spoiled record.
    inspection::close_device_view(&view);
    for (const char* format : {"text", "json"}) {
        std::vector<std::string> args{"--system", device(), "log"};
        if (std::string(format) == "json") args.push_back("--json");
        const tool_run run = orvictl(args);
        ASSERT_EQ(run.code, 0) << describe(run);
        EXPECT_NE(run.err.find("2 torn or damaged events skipped"), std::string::npos) << run.err;
        std::set<uint64_t> seqs;
        for (const std::string& line : log_lines(run.out)) {
            // A text line starts with "#" and a JSON line with "{", so one loop can collect the
            // numbers of both.
            seqs.insert(line[0] == '#' ? seq_of(line) : nlohmann::json::parse(line)["seq"].get<uint64_t>());
        }
        EXPECT_EQ(seqs.count(10), 0u);
        EXPECT_EQ(seqs.count(12), 0u);
        // The event between the two damaged ones is still printed: skipping goes event by event
        // and does not stop at the first bad one.
        EXPECT_EQ(seqs.count(11), 1u);
        EXPECT_EQ(seqs.size(), s().decisions.written - 2);
    }
}

#ifndef _WIN32
// The device's state object made by hand as an older build left it (a POSIX shared-memory object).
TEST_F(OrvictlTest, LogOfADeviceOfAnOlderBuildSaysSoAndFails) {
    // A device as an older build left it: its block ends before the record, its header is older.
    const std::string old = "old-" + device();
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // The record of decisions starts at this offset, so a block that ends here holds the fields
    // before it and none of the record.
    const uint32_t old_size = offsetof(shared_state, decisions);
    // O_EXCL makes the test fail if an object of this name is left over, instead of building on
    // its contents.
    const int fd = shm_open(("/orvi." + old + ".state").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // One page for the header, then the state rounded up to whole pages. With pages of 4096 and a
    // state of 5000 bytes that is 4096 + 2 * 4096 = 12288.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(page + (old_size + page - 1) / page * page)), 0);
    // The second word is the version, here 1; the last two give the size of the state and where it
    // begins, one page in.
    const uint32_t header[4] = {0x5356524F, 1, old_size, static_cast<uint32_t>(page)};
    ASSERT_EQ(pwrite(fd, header, sizeof header, 0), static_cast<ssize_t>(sizeof header));
    close(fd);
    ASSERT_TRUE(host::device_exists(old));
    // Both ways to name a device, as with ORVI_SYSTEM the platform meets the old state already
    // while the tool loads.
    for (const bool by_option : {true, false}) {
        const tool_run run = by_option ? orvictl({"--system", old, "log"})
                                       : orvictl({"log"}, {{"ORVI_SYSTEM", old}});
        EXPECT_EQ(run.code, 2) << describe(run);
        // The refusal goes to the error output alone, so a program that reads the log gets nothing
        // it could take for events.
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("device '" + old + "' was made by an older build"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("record of decisions"), std::string::npos) << run.err;
    }
    host::power_cycle(old);
}
#endif


TEST_F(OrvictlTest, LogFollowPrintsWhatEveryProcessDecidesUntilCtrlC) {
    ASSERT_EQ(orvi_boot_init(), 1u);
    // --since with this number leaves out what starting the device wrote, so exactly the two
    // allocations below remain. It also removes a race: an event written before the tool is ready
    // is still printed.
    const uint64_t before = s().decisions.written;
    const started_tool follow = start_orvictl({"--system", device(), "log", "--follow", "--since",
                                               std::to_string(before)});
    // Polls for up to 4 s, because the tool prints an event only some time after it was written.
    const auto wait_for_text = [&](const std::string& text) {
        for (int i = 0; i < 200; ++i) {
            if (read_file(follow.out_path).find(text) != std::string::npos) return true;
            pause_ms(20);
        }
        return false;
    };
    const uint32_t mine = orvi_malloc(0x3000, 5);
    ASSERT_NE(mine, 0u);
    EXPECT_TRUE(wait_for_text("mem_malloc return=0x" + orvi_test::hex(mine))) << read_file(follow.out_path);
    // The second allocation comes from another process, to show that the tool follows the device
    // and not one client of it.
    const orvi_test::ProcessResult other = orvi_test::run_helper("spine_client", {"alloc", "0x5000", "6"}, device());
    ASSERT_EQ(other.exit_code, 0);
    EXPECT_TRUE(wait_for_text("id=6, size=0x5000")) << read_file(follow.out_path);
    const bool interrupted = orvi_test::interrupt_program(follow.pid);
    const tool_run run = finish_orvictl(follow);
    if (interrupted) {
        EXPECT_EQ(run.code, 0) << describe(run);
    }
    const std::vector<std::string> lines = log_lines(run.out);
    // Each event appears once, although the tool has looked at the ring many times in between.
    ASSERT_EQ(lines.size(), 2u) << run.out;
    EXPECT_EQ(seq_of(lines[0]), before + 1);
    // The space at the end closes the number, so a longer process number that begins with the same
    // digits does not match.
    const std::string mine_pid = "pid " + std::to_string(os_stamp_now().process) + " ";
    EXPECT_NE(lines[0].find(mine_pid), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1].find(mine_pid), std::string::npos) << "another process: " << lines[1];
}

TEST_F(OrvictlTest, TraceIsTraceEventJsonWhoseCountersEndWhereStatusStands) {
    script_device();
    // Adds a refused request to the script's events, so that the trace has to cope with one that
    // changes no amount.
    ASSERT_EQ(orvi_malloc(0xA00000, 3), 0u);  // refused: the graphics heap is lent already
    const std::string path = "/tmp/orvictl_test_trace_" + device() + ".json";
    const tool_run run = orvictl({"--system", device(), "trace", "--out", path});
    ASSERT_EQ(run.code, 0) << describe(run);
    const nlohmann::json trace = nlohmann::json::parse(read_file(path));
    std::remove(path.c_str());
    ASSERT_TRUE(trace["traceEvents"].is_array());
    // The trace gives counters as a series of values over time. Only the last value of each can be
    // compared with what status and map say of the device now.
    std::map<std::string, uint64_t> last;  // counter -> its value at the latest time
    std::map<std::string, uint64_t> last_ts;
    std::map<std::string, size_t> phases;
    for (const nlohmann::json& event : trace["traceEvents"]) {
        const std::string ph = event["ph"];
        phases[ph] += 1;
        ASSERT_TRUE(event.contains("pid") && event.contains("name")) << event.dump();
        // "M" events carry names for processes and threads and need no time, so the checks of "ts"
        // below leave them out.
        if (ph == "M") continue;
        ASSERT_TRUE(event["ts"].is_number_unsigned()) << event.dump();
        if (ph == "C") {
            const std::string name = event["name"];
            // On equal times the event further down in the file wins, because several events can
            // fall into the same microsecond.
            if (last_ts.count(name) == 0 || event["ts"].get<uint64_t>() >= last_ts[name]) {
                last_ts[name] = event["ts"];
                last[name] = event["args"]["bytes"];
            }
        }
        if (ph == "X") {
            // Phase "X" is a span with a beginning and a length, so a viewer needs the duration as
            // well as the time.
            EXPECT_TRUE(event["dur"].is_number_unsigned()) << event.dump();
        }
    }
    for (const char* ph : {"M", "C", "i", "X"}) EXPECT_GT(phases[ph], 0u) << "no event of phase " << ph;

    // Nothing was allocated or released since the trace was written, so both describe the same
    // moment.
    const tool_run status = orvictl({"--system", device(), "status", "--json"});
    ASSERT_EQ(status.code, 0) << describe(status);
    const nlohmann::json doc = nlohmann::json::parse(status.out);
    size_t compared = 0;
    for (const nlohmann::json& slot : doc["registry"]) {
        if (slot["kind"] == "free") continue;
        const std::string counter = "slot " + std::to_string(slot["slot"].get<int>()) + " " +
                                    slot["name"].get<std::string>() + ": bytes in use";
        // Checked before the value is read, since last[counter] would create a missing counter
        // with the value 0.
        ASSERT_EQ(last.count(counter), 1u) << counter;
        // A general heap counts its blocks' used bytes. The other kinds are lent out as a region,
        // so their figure is the number of bytes lent; the last branch is the internal memory.
        const uint64_t expected = slot["kind"] == "general" ? slot["general"]["used_bytes"].get<uint64_t>()
                                  : slot["kind"] == "graphics" ? doc["regions"]["graphics"]["lent_bytes"].get<uint64_t>()
                                  : slot["kind"] == "carve-out" ? doc["regions"]["carve_out"]["lent_bytes"].get<uint64_t>()
                                  : doc["regions"]["internal_memory"]["lent_bytes"].get<uint64_t>();
        EXPECT_EQ(last[counter], expected) << counter;
        compared += 1;
    }
    // Guards against an empty loop: if the registry came out without entries in use, the
    // comparisons above would pass without having compared anything.
    EXPECT_GE(compared, 6u);
    for (const nlohmann::json& client : doc["clients"]) {
        const std::string counter = "client " + std::to_string(client["id"].get<int>()) + ": bytes held";
        // A client that never held anything needs no counter. One that holds bytes now must have
        // one: a missing counter reads as 0 and fails below.
        if (client["total"] == 0 && last.count(counter) == 0) continue;
        EXPECT_EQ(last[counter], client["total"].get<uint64_t>()) << counter;
    }
    // The largest free run of each general heap, as its chain stands.
    const tool_run map = orvictl({"--system", device(), "map", "--runs", "--json"});
    ASSERT_EQ(map.code, 0) << describe(map);
    const nlohmann::json heaps = nlohmann::json::parse(map.out)["heaps"];
    for (const nlohmann::json& heap : heaps) {
        // Stays 0 for a heap without a free run, and the trace's counter must then say 0 too.
        uint64_t largest = 0;
        for (const nlohmann::json& run_of_blocks : heap["chain"]) {
            if (run_of_blocks["state"] == "free") largest = std::max<uint64_t>(largest, run_of_blocks["size"]);
        }
        const std::string counter = "slot " + std::to_string(heap["slot"].get<int>()) + " " +
                                    heap["name"].get<std::string>() + ": largest free run";
        EXPECT_EQ(last[counter], largest) << counter;
    }
    EXPECT_NE(run.out.find("0 lost to the ring, 0 damaged"), std::string::npos) << run.out;
}

TEST_F(OrvictlTest, EveryCommandHasHelpWithExamples) {
    for (const char* command : {"status", "map", "check", "watch", "log", "trace", "switch", "alloc", "free",
                                "report", "reset", "demo"}) {
        // No --system: help must work without a device, and the command list has to be extended
        // when a command is added.
        const tool_run run = orvictl({command, "--help"});
        EXPECT_EQ(run.code, 0) << command << ": " << describe(run);
        EXPECT_NE(run.out.find("Examples:"), std::string::npos) << command << ": " << run.out;
    }
}

TEST_F(OrvictlTest, DemoRunsClientProcessesAndDrawsTheMap) {
    // The demo power-cycles its device, so it gets one of its own and leaves the fixture's alone.
    const std::string demo_device = "demo-" + device();
    const std::string svg = "/tmp/orvictl_test_" + demo_device + ".svg";
    const std::string log = "/tmp/orvictl_test_" + demo_device + ".log";
    const tool_run run = orvictl({"--system", demo_device, "demo", "--svg", svg, "--debug-log", log});
    EXPECT_EQ(run.code, 0) << describe(run);
    for (const char* part : {"Power cycle", "the pattern another process wrote is intact",
                             "[ORVI_ID] 9  Total", "Heap registry", "wrote " , "\n   sound\n"}) {
        EXPECT_NE(run.out.find(part), std::string::npos) << "missing '" << part << "' in\n" << run.out;
    }
    // It ends with how to watch the device while it runs.
    EXPECT_NE(run.out.find("orvictl --system " + demo_device + " watch"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("orvictl --system " + demo_device + " log --last 20"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("orvictl --system " + demo_device + " trace --out"), std::string::npos) << run.out;
    // What it prints is what the demo's clients decided.
    const tool_run log_run = orvictl({"--system", demo_device, "log", "--last", "20"});
    EXPECT_EQ(log_run.code, 0) << describe(log_run);
    // Exactly 20 line ends: the demo must have made at least that many decisions, and each prints
    // as one line.
    EXPECT_EQ(count_of(log_run.out, "\n"), 20u) << log_run.out;
    const std::string trace = "/tmp/orvictl_test_" + demo_device + "-trace";
    const tool_run trace_run = orvictl({"--system", demo_device, "trace", "--out", trace + ".json", "--svg", trace + ".svg"});
    EXPECT_EQ(trace_run.code, 0) << describe(trace_run);
    expect_well_formed_xml(trace + ".svg");
    EXPECT_NE(read_file(trace + ".svg").find("lent to client 3"), std::string::npos);
    std::remove((trace + ".json").c_str());
    std::remove((trace + ".svg").c_str());
    // Each client is a process of its own: the output names several pids.
    std::set<std::string> pids;
    const std::regex pid("\\[pid ([0-9]+)\\]");
    for (auto it = std::sregex_iterator(run.out.begin(), run.out.end(), pid); it != std::sregex_iterator(); ++it) {
        // A set, so that a process that prints many lines counts once.
        pids.insert((*it)[1]);
    }
    EXPECT_GE(pids.size(), 5u);
    expect_well_formed_xml(svg);
    // The demo leaves its device in place for the commands it suggests; the fixture knows nothing
    // of it, so the test has to remove it.
    host::power_cycle(demo_device);
    std::remove(svg.c_str());
    std::remove(log.c_str());
}

}  // namespace

#endif  // ORVICTL_PATH
