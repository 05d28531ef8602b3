// The commands that act: switch, alloc, free, report, reset; the errors of every command, a
// device of another build, the help, and the demo.
#include "tools/orvictl_support.h"

#ifdef ORVICTL_PATH

namespace {

using namespace orvictl_test;
using orvi_test::read_file;

// Proves the change is confined by comparing raw bytes of the whole shared state block: a copy
// taken before the command, one after "on" and one after "off". The tool runs as its own process,
// so what this process reads back must have travelled through shared memory.
TEST_F(OrvictlTest, SwitchChangesThatSwitchAndNothingElse) {
    script_device();
    const std::vector<uint8_t> before = bytes_of(&s(), sizeof(shared_state));
    // Byte position of the switch within shared_state: the offset of the switches member plus the
    // offset of the flag inside it. The loop below leaves out the four bytes from here, word to
    // word + 3, and every other byte must match.
    const size_t word = offsetof(shared_state, switches) + offsetof(debug_switches, snap_on_free);

    const tool_run on = orvictl({"--system", device(), "switch", "snap-on-free", "on"});
    ASSERT_EQ(on.code, 0) << describe(on);
    EXPECT_EQ(on.out, "snap-on-free: on (was off)\n");
    const std::vector<uint8_t> after = bytes_of(&s(), sizeof(shared_state));
    for (size_t i = 0; i < before.size(); ++i) {
        if (i >= word && i < word + 4) continue;
        ASSERT_EQ(before[i], after[i]) << "byte " << i << " of the shared state block changed";
    }
    EXPECT_EQ(s().switches.snap_on_free, 1u);

    // The name is spelled with underscores here and with hyphens above, so both spellings must
    // reach the same switch. The switch was off at the start, which is why turning it off must
    // restore the block byte for byte, with nothing left out of the comparison.
    const tool_run off = orvictl({"--system", device(), "switch", "snap_on_free", "off"});
    ASSERT_EQ(off.code, 0) << describe(off);
    EXPECT_TRUE(bytes_of(&s(), sizeof(shared_state)) == before);
}

// The library obeys a switch that orvictl set: with snap-on-alloc off an allocation of another
// process leaves the snapshot area as it was; on, the next allocation takes a snapshot first.
TEST_F(OrvictlTest, TheLibraryObeysASwitchSetByOrvictl) {
    script_device();
    // Copied before any tool runs, so that the same baseline serves both checks: equal after the
    // allocation with the switch off, different after the one with it on.
    const std::vector<uint8_t> snapshot = bytes_of(&s().snapshot, sizeof(snapshot_area));
    const uint32_t heap1_used = s().snapshot.counters[0].used_blocks;  // at the script's bad release
    ASSERT_EQ(orvictl({"--system", device(), "alloc", "4096", "--id", "0"}).code, 0);
    EXPECT_TRUE(bytes_of(&s().snapshot, sizeof(snapshot_area)) == snapshot) << "a snapshot without its switch";
    const tool_run on = orvictl({"--system", device(), "switch", "snap-on-alloc", "on"});
    ASSERT_EQ(on.code, 0) << describe(on);
    // The snapshot precedes the allocation that triggers it. Of the two 4096-byte buffers
    // allocated here only the first is therefore counted: used_blocks rises by 1, not by 2.
    ASSERT_EQ(orvictl({"--system", device(), "alloc", "4096", "--id", "0"}).code, 0);
    EXPECT_FALSE(bytes_of(&s().snapshot, sizeof(snapshot_area)) == snapshot) << "no snapshot with snap-on-alloc on";
    // It saw HEAP1 with the buffer of the allocation before it.
    EXPECT_EQ(s().snapshot.counters[0].used_blocks, heap1_used + 1);
    // Reads the same state by a second route: the status command's JSON must agree with what this
    // process sees in the block directly.
    const tool_run status = orvictl({"--system", device(), "status", "--json"});
    ASSERT_EQ(status.code, 0) << describe(status);
    const nlohmann::json doc = nlohmann::json::parse(status.out);
    EXPECT_EQ(doc["switches"]["snap_on_alloc"], true);
    EXPECT_EQ(doc["snapshot"][0]["counters"]["used_blocks"], s().snapshot.counters[0].used_blocks);
}

TEST_F(OrvictlTest, AllocFreeAndReportGoThroughTheExports) {
    // Starts from a plain boot instead of script_device, so the totals and failure counts checked
    // below can be exact values: 4096 bytes for client 0, one failed allocation, no bad release.
    ASSERT_EQ(orvi_boot_init(), 1u);
    const tool_run alloc = orvictl({"--system", device(), "alloc", "4096", "--id", "0"});
    ASSERT_EQ(alloc.code, 0) << describe(alloc);
    // The tool prints the address in hexadecimal, so base 16 is given; stoul takes it with or
    // without a leading 0x and stops at the first character that is no digit.
    const uint32_t address = static_cast<uint32_t>(std::stoul(alloc.out, nullptr, 16));
    // The process has exited; the buffer belongs to client 0 and stays.
    const alloc_header* live = live_buffer(&s().registry[0], address);
    // Must be an ASSERT: the next line dereferences the pointer, and live_buffer gives null when
    // it finds no live buffer at the address.
    ASSERT_NE(live, nullptr) << alloc.out;
    EXPECT_EQ(live->size, 4096u);
    EXPECT_EQ(s().id_total[0], 4096u);

    // Size and client id are both accepted in hexadecimal: 0x1000 is the 4096 of the call above,
    // and 0x9 is client 9. This buffer is never released, so the report at the end still has
    // something to show.
    const tool_run hex_alloc = orvictl({"--system", device(), "alloc", "0x1000", "--id", "0x9"});
    ASSERT_EQ(hex_alloc.code, 0) << describe(hex_alloc);
    EXPECT_EQ(s().id_total[9], 0x1000u);

    // A well-formed request that the library turns down gives exit code 1, while one that the tool
    // itself rejects gives 2. The failure count of 1 shows that this request did reach the
    // library.
    const tool_run refused = orvictl({"--system", device(), "alloc", "64", "--id", "12"});
    EXPECT_EQ(refused.code, 1) << describe(refused);
    EXPECT_EQ(s().failures.alloc_fail_count, 1u);

    const tool_run release = orvictl({"--system", device(), "free", "0x" + orvi_test::hex(address)});
    ASSERT_EQ(release.code, 0) << describe(release);
    EXPECT_NE(release.out.find("client 0, 0x1000 bytes"), std::string::npos) << release.out;
    EXPECT_EQ(s().id_total[0], 0u);

    // Released already: refused before the library sees it, so the failure record stays.
    const tool_run again = orvictl({"--system", device(), "free", "0x" + orvi_test::hex(address)});
    EXPECT_EQ(again.code, 2) << describe(again);
    EXPECT_NE(again.err.find("no live buffer"), std::string::npos) << again.err;
    EXPECT_EQ(s().failures.bad_free_count, 0u);

    const tool_run report = orvictl({"--system", device(), "report"});
    ASSERT_EQ(report.code, 0) << describe(report);
    // One line for each client id from 0 to 25, whether or not it holds anything. Client 9 still
    // owns its 0x1000 bytes, so its total equals its maximum.
    EXPECT_EQ(count_of(report.out, "[ORVI_ID] "), 26u) << report.out;
    EXPECT_NE(report.out.find("[ORVI_ID] 9  Total 0X1000 Max 0X1000 \n"), std::string::npos) << report.out;
}

// One row of the table below: name labels a failing case, args is the complete argument list, and
// message is a piece of text that standard error must contain, not the whole of it.
struct bad_request {
    const char* name;
    std::vector<std::string> args;
    const char* message;
};

TEST_F(OrvictlTest, ErrorsSayWhatIsWrongAndExitNonZero) {
    // The device has to exist, or the cases that name it would fail for want of a device and not
    // for the bad argument each is meant to show.
    ASSERT_EQ(orvi_boot_init(), 1u);
    const std::string missing = "nosuch-" + device();
    // Several rows sit one step past a limit: 4294967296 is 2 to the 32nd, 18446744073709551616 is
    // 2 to the 64th, 60001 ms follows the longest interval and client 26 follows the last id, 25.
    // "12z" and "0x1g" show that a number must be valid to its last character; a good beginning is
    // not enough.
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
        {"empty device name", {"--system", "", "status"}, "--system needs a device name"},
        {"empty device name for alloc", {"--system", "", "alloc", "16", "--id", "0", "--create"}, "--system needs a device name"},
        {"client past the last", {"--system", device(), "log", "--client", "26"}, "client ids run from 0 to 25"},
        {"since past 64 bits", {"--system", device(), "log", "--since", "18446744073709551616"}, "malformed number for --since"},
    };
    // Taken once before the loop and compared once after it, so a change made by one of the
    // requests is noticed, though not which request made it.
    const shared_state before = s();
    for (const bad_request& c : cases) {
        const tool_run run = orvictl(c.args);
        // EXPECT and not ASSERT, so one failing row does not hide the rows after it; the case name
        // in the output tells them apart.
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
    const std::string other = "other-" + device();
    // With --create the tool makes the device as part of the allocation, which gives a valid
    // device to alter. It is separate from this test's own device, which stays untouched.
    const tool_run made = orvictl({"--system", other, "alloc", "--create", "64", "--id", "0"});
    ASSERT_EQ(made.code, 0) << describe(made);
    host::state_object_mapping mapping;
    // Maps the state object straight into this process, so the header can be altered and later
    // compared without going through the library, which would refuse it.
    ASSERT_TRUE(host::map_state_object(other, true, &mapping));
    static_cast<uint32_t*>(mapping.address)[1] += 1;  // the header's version word
    // Copied after the version word was altered, so the altered word belongs to the baseline.
    // Copied earlier, the comparison at the end would fail on that word alone.
    const std::vector<uint8_t> before = bytes_of(mapping.address, mapping.length);
    const std::string message = "device '" + other + "' was made by another build";
    // The arguments are well formed, but none needs to be able to succeed: no buffer was recorded
    // at 0x21000400, for instance. The build has to be refused before the address is looked up, or
    // free would report a different error.
    const std::vector<std::vector<std::string>> commands = {
        {"status"}, {"status", "--json"}, {"map", "--json"}, {"check"}, {"watch", "--once"},
        {"switch", "snap-on-free", "on"}, {"alloc", "64", "--id", "0"}, {"free", "0x21000400"}, {"report"},
    };
    for (const auto& command : commands) {
        // The device option goes in front of the subcommand, so each row above holds only the
        // command and its own arguments.
        std::vector<std::string> args{"--system", other};
        args.insert(args.end(), command.begin(), command.end());
        const tool_run run = orvictl(args);
        EXPECT_EQ(run.code, 2) << command[0] << ": " << describe(run);
        EXPECT_NE(run.err.find("orvictl: " + message), std::string::npos) << command[0] << ": " << describe(run);
        EXPECT_NE(run.err.find("power-cycle it ('orvictl reset')"), std::string::npos) << command[0] << ": " << describe(run);
    }
    // Named by ORVI_SYSTEM, which the platform attaches to as the tool loads.
    const tool_run by_env = orvictl({"status"}, {{"ORVI_SYSTEM", other}});
    EXPECT_EQ(by_env.code, 2) << describe(by_env);
    EXPECT_NE(by_env.err.find("orvictl: " + message), std::string::npos) << describe(by_env);
    // Reads through the mapping, so it has to come before the unmap on the next line.
    EXPECT_TRUE(bytes_of(mapping.address, mapping.length) == before) << "a refused command changed the device";
    host::unmap_state_object(&mapping);
    // A power cycle is what mends it.
    const tool_run reset = orvictl({"--system", other, "reset"});
    EXPECT_EQ(reset.code, 0) << describe(reset);
    EXPECT_FALSE(host::device_exists(other));
}

TEST_F(OrvictlTest, ResetPowerCyclesAndWarnsOfTheProcessesStillOnTheDevice) {
    ASSERT_EQ(orvi_boot_init(), 1u);  // this test's process is one
    const tool_run run = orvictl({"--system", device(), "reset"});
    ASSERT_EQ(run.code, 0) << describe(run);
    // On Linux the warning gives the number of processes, here 1 for the test itself, and the
    // device name. Elsewhere only the general wording is expected.
    EXPECT_NE(run.err.find(std::string(ORVICTL_HOST) == "linux" ? "1 process still running on device " + device() +
                                                                    " keeps its mappings"
                                                              : std::string("keep their mappings")),
              std::string::npos)
        << run.err;
    // The device is gone by name even though this process was still attached to it. That is why
    // the second reset finds nothing to act on and exits with 2.
    EXPECT_FALSE(host::device_exists(device()));
    const tool_run again = orvictl({"--system", device(), "reset"});
    EXPECT_EQ(again.code, 2) << describe(again);

    // A device whose clients have all ended: no warning where the host can tell.
    const std::string left = "left-" + device();
    // The helper has exited by the time its result is returned, yet the device it used remains.
    // This is the case of a device without running clients.
    const orvi_test::ProcessResult client = orvi_test::run_helper("spine_client", {"alloc", "0x1000", "3"}, left);
    ASSERT_EQ(client.exit_code, 0) << client.output;
    const tool_run quiet = orvictl({"--system", left, "reset"});
    EXPECT_EQ(quiet.code, 0) << describe(quiet);
    if (std::string(ORVICTL_HOST) == "linux") {
        EXPECT_EQ(quiet.err, "");
    }
    EXPECT_FALSE(host::device_exists(left));
}


// Covers the gap between two checks: the tool looks for a live buffer before it calls the library,
// and the library then applies a stricter test of its own. A buffer that passes only the first
// must be reported as refused, with exit code 1.
TEST_F(OrvictlTest, FreeSaysWhenTheLibraryRefusesABufferThatLookedLive) {
    script_device();
    // The byte is the low one of the size field: 0x64 with all its bits flipped is 0x9B, so 100
    // turns into 155.
    addr_ptr<uint8_t>(heap1_first_ - 20)[0] ^= 0xFF;  // 100 bytes become 155, within the block
    // Confirms that the damage does not stop the lookup. If it did, the tool would reject the
    // address by itself and the library would never be asked.
    ASSERT_NE(live_buffer(&s().registry[0], heap1_first_), nullptr);
    // Read just before the command because the script has already made a bad release; only the
    // increase by one counts.
    const uint32_t refused = s().failures.bad_free_count;
    const tool_run run = orvictl({"--system", device(), "free", "0x" + orvi_test::hex(heap1_first_)});
    EXPECT_EQ(run.code, 1) << describe(run);
    EXPECT_NE(run.out.find("the library refused 0x" + orvi_test::hex(heap1_first_)), std::string::npos)
        << run.out;
    EXPECT_EQ(s().failures.bad_free_count, refused + 1);
    // Client 0 is still charged its 100 bytes, so the refused call released nothing.
    EXPECT_EQ(s().id_total[0], 100u);
}


TEST_F(OrvictlTest, EveryCommandHasHelpWithExamples) {
    // The list is written by hand, so a new command is covered only once it is added here. No
    // device is named: help has to work without one.
    for (const char* command : {"status", "map", "check", "watch", "log", "trace", "switch", "alloc", "free",
                                "report", "reset", "demo"}) {
        const tool_run run = orvictl({command, "--help"});
        EXPECT_EQ(run.code, 0) << command << ": " << describe(run);
        EXPECT_NE(run.out.find("Examples:"), std::string::npos) << command << ": " << run.out;
    }
}

// The demo runs on a device of its own and leaves it behind. The log and trace commands below read
// that same device, so the power cycle has to wait until the end. The checks in this body are
// EXPECTs, so a failed one still lets the cleanup run.
TEST_F(OrvictlTest, DemoRunsClientProcessesAndDrawsTheMap) {
    const std::string demo_device = "demo-" + device();
    const std::string svg = "/tmp/orvictl_test_" + demo_device + ".svg";
    const std::string log = "/tmp/orvictl_test_" + demo_device + ".log";
    const tool_run run = orvictl({"--system", demo_device, "demo", "--svg", svg, "--debug-log", log});
    EXPECT_EQ(run.code, 0) << describe(run);
    // The last entry includes its line breaks and indentation, so the verdict must stand alone on
    // its line; the word "sound" inside another sentence does not count.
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
    // Counting line breaks checks two things: the demo left at least 20 decisions in the log, and
    // --last cut the output to exactly that many lines.
    EXPECT_EQ(count_of(log_run.out, "\n"), 20u) << log_run.out;
    const std::string trace = "/tmp/orvictl_test_" + demo_device + "-trace";
    const tool_run trace_run = orvictl({"--system", demo_device, "trace", "--out", trace + ".json", "--svg", trace + ".svg"});
    EXPECT_EQ(trace_run.code, 0) << describe(trace_run);
    expect_well_formed_xml(trace + ".svg");
    // The trace must show the loan to client 3, which ties the picture to what the demo's clients
    // did on this device.
    EXPECT_NE(read_file(trace + ".svg").find("lent to client 3"), std::string::npos);
    std::remove((trace + ".json").c_str());
    std::remove((trace + ".svg").c_str());
    // Each client is a process of its own: the output names several pids.
    std::set<std::string> pids;
    const std::regex pid("\\[pid ([0-9]+)\\]");
    // A default-constructed iterator marks the end of the matches. Group 1 holds the digits alone,
    // and the set drops repeats, so a process that prints many lines is counted once.
    for (auto it = std::sregex_iterator(run.out.begin(), run.out.end(), pid); it != std::sregex_iterator(); ++it) {
        pids.insert((*it)[1]);
    }
    EXPECT_GE(pids.size(), 5u);
    expect_well_formed_xml(svg);
    // Removes the demo's device once nothing below needs it; the two files go after it, the
    // picture having been checked above.
    host::power_cycle(demo_device);
    std::remove(svg.c_str());
    std::remove(log.c_str());
}


}  // namespace

#endif  // ORVICTL_PATH
