// orvictl log and trace: the record of decisions in the library's own words, across the wrap,
// damaged events, an older device, --follow, and the trace-event file.
#include "tools/orvictl_support.h"

#ifdef ORVICTL_PATH

namespace {

using namespace orvictl_test;
using orvi_test::read_file;


// Takes the log apart line by line: the prefix is matched and cut off, the library's texts are
// joined again, and the result is held against what the library printed.
TEST_F(OrvictlTest, LogIsTheLibrarysOwnLinesPrefixedByTimeProcessAndThread) {
    script_device();
    const std::string printed = take_debug_output();
    const tool_run run = orvictl({"--system", device(), "log"});
    ASSERT_EQ(run.code, 0) << describe(run);
    EXPECT_EQ(run.err, "");
    // Group 1 is the event's number. Two spaces stand between the thread and the bracket that
    // opens the message.
    const std::regex prefix("^#([0-9]+) [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} pid "
                            "([0-9]+) tid [0-9]+  \\[");
    std::string library_words;
    uint64_t seq = 0;
    size_t releases = 0;
    for (const std::string& line : log_lines(run.out)) {
        std::smatch match;
        ASSERT_TRUE(std::regex_search(line, match, prefix)) << line;
        // The count goes up with each line, so the first must be #1 and a single gap makes every
        // later line fail too. That holds only while the ring has not wrapped.
        EXPECT_EQ(std::stoull(match[1]), ++seq) << "oldest first, none left out";
        // The prefix has no bracket in it, so the first one opens the message.
        const std::string text = line.substr(line.find('['));
        // Lines marked ORVI_RECORD are the record's own wording and are not in the debug output,
        // so they must stay out of the joined text.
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
    // The comma matters: without it, a hexadecimal value such as id=0x10 would match as well.
    for (const std::string& line : lines) EXPECT_NE(line.find("id=0,"), std::string::npos) << line;
    const tool_run json = orvictl({"--system", device(), "log", "--json", "--client", "0"});
    ASSERT_EQ(json.code, 0) << describe(json);
    const std::vector<std::string> objects = log_lines(json.out);
    // Fatal, because the loop below pairs objects and lines by index.
    ASSERT_EQ(objects.size(), lines.size());
    for (size_t i = 0; i < objects.size(); ++i) {
        const nlohmann::json event = nlohmann::json::parse(objects[i]);
        // The object is checked against the text line of the same event: number, client, process,
        // thread and the message from its bracket on.
        EXPECT_EQ(event["seq"].get<uint64_t>(), seq_of(lines[i]));
        EXPECT_EQ(event["id"], 0);
        EXPECT_NE(lines[i].find("pid " + std::to_string(event["process"].get<uint32_t>()) + " tid " +
                                std::to_string(event["thread"].get<uint32_t>()) + "  "),
                  std::string::npos)
            << lines[i];
        EXPECT_EQ(event["text"].get<std::string>(), lines[i].substr(lines[i].find('[')));
        // These keys need only be there; apart from kind and words in the first object, their
        // values are not compared.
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
    // Every round allocates and frees, two events at least, so for an even ring size the rounds
    // alone write 1000 events more than it holds. Freeing at once keeps the heap from filling up.
    for (uint32_t i = 0; i < decision_ring_events / 2 + 500; ++i) orvi_free(orvi_malloc(100, 4));
    const uint64_t written = s().decisions.written;
    // Events are numbered from 1, so `written` is also the newest number. With 1000 events
    // overwritten, the oldest one left is #1001.
    const uint64_t lost = written - decision_ring_events;
    ASSERT_GT(written, decision_ring_events);

    const tool_run all = orvictl({"--system", device(), "log"});
    ASSERT_EQ(all.code, 0) << describe(all);
    const std::vector<std::string> lines = log_lines(all.out);
    ASSERT_EQ(lines.size(), decision_ring_events);
    EXPECT_EQ(seq_of(lines.front()), lost + 1);
    EXPECT_EQ(seq_of(lines.back()), written);
    EXPECT_NE(all.err.find("the ring has wrapped: " + std::to_string(lost) + " events (1 to " +
                           std::to_string(lost) + ") were lost"),
              std::string::npos)
        << all.err;

    const tool_run last = orvictl({"--system", device(), "log", "--last", "5"});
    ASSERT_EQ(last.code, 0) << describe(last);
    const std::vector<std::string> five = log_lines(last.out);
    ASSERT_EQ(five.size(), 5u);
    // Five events with both ends counted: from written - 4 to written.
    EXPECT_EQ(seq_of(five.front()), written - 4);
    EXPECT_EQ(seq_of(five.back()), written);

    // --since leaves out the number it names. From `lost` on, the whole ring is still there and
    // nothing is missing. From lost - 7, the seven events lost - 6 to lost have been overwritten
    // and must be reported. From `written`, there is nothing left to print.
    const struct {
        uint64_t since;
        size_t lines;
        uint64_t lost;
    } cases[] = {{written - 100, 100, 0}, {lost, decision_ring_events, 0}, {lost - 7, decision_ring_events, 7},
                 {written, 0, 0}};
    for (const auto& c : cases) {
        const tool_run since = orvictl({"--system", device(), "log", "--since", std::to_string(c.since)});
        // Having no line to print is exit 1, not a success with empty output.
        ASSERT_EQ(since.code, c.lines != 0 ? 0 : 1) << describe(since);
        const std::vector<std::string> got = log_lines(since.out);
        EXPECT_EQ(got.size(), c.lines) << "--since " << c.since;
        if (!got.empty()) {
            // The later of the two limits decides: for lost - 7 the first line is still lost + 1,
            // the oldest event in the ring.
            EXPECT_EQ(seq_of(got.front()), std::max(c.since, lost) + 1);
        }
        // Two truths are compared, so the notice must be there when events were lost and must be
        // missing when the count is 0.
        EXPECT_EQ(since.err.find("wrapped: " + std::to_string(c.lost) + " events") != std::string::npos,
                  c.lost != 0)
            << "--since " << c.since << ": " << since.err;
    }
}

TEST_F(OrvictlTest, LogSkipsAndCountsADamagedEventAndNeverPrintsIt) {
    script_device();
    inspection::device_view view;
    // Opened for writing, so the damage goes into the live device that the tool then reads.
    ASSERT_TRUE(inspection::open_device_view(device(), inspection::view_access::read_write, &view));
    // Its number stays right, so the damage has to be noticed from something other than the
    // sequence.
    view.state->decisions.events[9].fields.address ^= 0x1000;  // event #10
    view.state->decisions.events[11].seq = 0;                  // event #12, as a writer that died
    inspection::close_device_view(&view);
    for (const char* format : {"text", "json"}) {
        std::vector<std::string> args{"--system", device(), "log"};
        if (std::string(format) == "json") args.push_back("--json");
        const tool_run run = orvictl(args);
        ASSERT_EQ(run.code, 0) << describe(run);
        EXPECT_NE(run.err.find("2 torn or damaged events skipped"), std::string::npos) << run.err;
        std::set<uint64_t> seqs;
        for (const std::string& line : log_lines(run.out)) {
            // A text line begins with '#', a JSON line does not; either way the event's number is
            // what gets collected.
            seqs.insert(line[0] == '#' ? seq_of(line) : nlohmann::json::parse(line)["seq"].get<uint64_t>());
        }
        EXPECT_EQ(seqs.count(10), 0u);
        EXPECT_EQ(seqs.count(12), 0u);
        EXPECT_EQ(seqs.count(11), 1u);
        // Everything but the two damaged events must be printed, so skipping one does not cost its
        // neighbours.
        EXPECT_EQ(seqs.size(), s().decisions.written - 2);
    }
}

#ifndef _WIN32
// The device's state object made by hand as an older build left it (a POSIX shared-memory object).
TEST_F(OrvictlTest, LogOfADeviceOfAnOlderBuildSaysSoAndFails) {
    // A device as an older build left it: its block ends before the record, its header is older.
    const std::string old = "old-" + device();
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // The block stops exactly where the record of decisions would begin.
    const uint32_t old_size = offsetof(shared_state, decisions);
    // O_EXCL makes the test fail rather than take over an object that already has this name.
    const int fd = shm_open(("/orvi." + old + ".state").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // One page for the header, then the block rounded up to whole pages: with pages of 4096 and a
    // block of 5000 bytes that is 4096 + 8192 = 12288. What is not written afterwards reads as
    // zero.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(page + (old_size + page - 1) / page * page)), 0);
    const uint32_t header[4] = {0x5356524F, 1, old_size, static_cast<uint32_t>(page)};
    ASSERT_EQ(pwrite(fd, header, sizeof header, 0), static_cast<ssize_t>(sizeof header));
    // Closing the descriptor leaves the named object in place for the tool to open.
    close(fd);
    ASSERT_TRUE(host::device_exists(old));
    // The device is named once by the option and once by the environment, and both ways must end
    // in the same refusal.
    for (const bool by_option : {true, false}) {
        const tool_run run = by_option ? orvictl({"--system", old, "log"})
                                       : orvictl({"log"}, {{"ORVI_SYSTEM", old}});
        EXPECT_EQ(run.code, 2) << describe(run);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("device '" + old + "' was made by an older build"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("record of decisions"), std::string::npos) << run.err;
    }
    // A shared-memory object outlives the process that made it, so it is dropped here.
    host::power_cycle(old);
}
#endif


TEST_F(OrvictlTest, LogFollowPrintsWhatEveryProcessDecidesUntilCtrlC) {
    ASSERT_EQ(orvi_boot_init(), 1u);
    // Taken after the boot, so whatever that recorded is left out and exactly two lines are
    // expected at the end.
    const uint64_t before = s().decisions.written;
    // The starting point is fixed by number, so it does not matter whether the tool is up before
    // the first allocation or after it.
    const started_tool follow = start_orvictl({"--system", device(), "log", "--follow", "--since",
                                               std::to_string(before)});
    // Reads the growing output file again every 20 ms, up to 200 times, about 4 seconds. The tool
    // must therefore hand over its lines while it runs and not only at its end.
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
    // A second process allocates on the same device, to show that the follower is not tied to the
    // one that started it.
    const orvi_test::ProcessResult other = orvi_test::run_helper("spine_client", {"alloc", "0x5000", "6"}, device());
    ASSERT_EQ(other.exit_code, 0);
    EXPECT_TRUE(wait_for_text("id=6, size=0x5000")) << read_file(follow.out_path);
    // The exit code is judged only if the interrupt could be delivered; the output is checked in
    // either case.
    const bool interrupted = orvi_test::interrupt_program(follow.pid);
    const tool_run run = finish_orvictl(follow);
    if (interrupted) {
        EXPECT_EQ(run.code, 0) << describe(run);
    }
    const std::vector<std::string> lines = log_lines(run.out);
    ASSERT_EQ(lines.size(), 2u) << run.out;
    EXPECT_EQ(seq_of(lines[0]), before + 1);
    // The space at the end keeps pid 12 from matching pid 123.
    const std::string mine_pid = "pid " + std::to_string(os_stamp_now().process) + " ";
    EXPECT_NE(lines[0].find(mine_pid), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1].find(mine_pid), std::string::npos) << "another process: " << lines[1];
}

TEST_F(OrvictlTest, LogFollowGoesOnWithTheNewDeviceAfterAPowerCycleAndSaysSo) {
    ASSERT_EQ(orvi_boot_init(), 1u);
    const started_tool follow = start_orvictl({"--system", device(), "log", "--follow"});
    // The same polling with a path to choose, 250 times 20 ms or about 5 seconds.
    const auto wait_for = [](const std::string& path, const std::string& text) {
        for (int i = 0; i < 250; ++i) {
            if (read_file(path).find(text) != std::string::npos) return true;
            pause_ms(20);
        }
        return false;
    };
    ASSERT_NE(orvi_malloc(0x3000, 5), 0u);
    // The old device's event has to come through before the power cycle. Otherwise the follower
    // might first look when only the new device is there, and would have no change to report.
    EXPECT_TRUE(wait_for(follow.out_path, "id=5, size=0x3000")) << read_file(follow.out_path);
    ASSERT_TRUE(host::power_cycle(device()));
    // The new device gets this allocation from a separate process, and its size and client differ
    // from the first one's, so the two lines cannot be confused.
    const orvi_test::ProcessResult fresh = orvi_test::run_helper("spine_client", {"alloc", "0x7000", "7"}, device());
    ASSERT_EQ(fresh.exit_code, 0) << fresh.output;
    EXPECT_TRUE(wait_for(follow.out_path, "id=7, size=0x7000")) << read_file(follow.out_path);
    const bool interrupted = orvi_test::interrupt_program(follow.pid);
    const tool_run run = finish_orvictl(follow);
    if (interrupted) {
        EXPECT_EQ(run.code, 0) << describe(run);
    }
    EXPECT_NE(run.err.find("device " + device() + " was power-cycled; following the new device"), std::string::npos)
        << run.err;
    // The new device's events are numbered from 1 again.
    const std::vector<std::string> lines = log_lines(run.out);
    ASSERT_FALSE(lines.empty());
    // A bound and not an exact number, which leaves room for whatever the new device records ahead
    // of the allocation.
    EXPECT_EQ(seq_of(lines.back()) < 10, true) << lines.back();
}

TEST_F(OrvictlTest, LogSaysWhyItPrintsNothingAndExitsOne) {
    // The order counts: the first case needs a device that has not been booted, and the later ones
    // boot it. The last number is 2 to the power of 32, given in hexadecimal and expected back in
    // decimal, so it must get through without being cut to 32 bits.
    const struct {
        const char* name;
        bool started;
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {"a device that decided nothing", false, {"log"}, "no events: the device has decided nothing yet"},
        {"no event about the client", true, {"log", "--client", "25"}, "no events about client 25"},
        {"since past the newest", true, {"log", "--since", "0x100000000"}, "no events above #4294967296: the device's newest is #"},
    };
    for (const auto& c : cases) {
        if (c.started) {
            ASSERT_EQ(orvi_boot_init(), 1u);
        }
        std::vector<std::string> args{"--system", device()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const tool_run run = orvictl(args);
        // Exit 1 stands for a readable device with nothing to show, apart from the 2 given for a
        // device that cannot be read.
        EXPECT_EQ(run.code, 1) << c.name << ": " << describe(run);
        EXPECT_EQ(run.out, "") << c.name;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.name << ": " << run.err;
    }
}

TEST_F(OrvictlTest, TraceIsTraceEventJsonWhoseCountersEndWhereStatusStands) {
    script_device();
    ASSERT_EQ(orvi_malloc(0xA00000, 3), 0u);  // refused: the graphics heap is lent already
    const std::string path = "/tmp/orvictl_test_trace_" + device() + ".json";
    const tool_run run = orvictl({"--system", device(), "trace", "--out", path});
    ASSERT_EQ(run.code, 0) << describe(run);
    const nlohmann::json trace = nlohmann::json::parse(read_file(path));
    // Removed as soon as it is parsed, so a fatal assertion further down leaves no file behind.
    std::remove(path.c_str());
    ASSERT_TRUE(trace["traceEvents"].is_array());
    std::map<std::string, uint64_t> last;  // counter -> its value at the latest time
    std::map<std::string, uint64_t> last_ts;
    std::map<std::string, size_t> phases;
    for (const nlohmann::json& event : trace["traceEvents"]) {
        const std::string ph = event["ph"];
        phases[ph] += 1;
        ASSERT_TRUE(event.contains("pid") && event.contains("name")) << event.dump();
        // Metadata events are let off the check for a time that follows.
        if (ph == "M") continue;
        ASSERT_TRUE(event["ts"].is_number_unsigned()) << event.dump();
        if (ph == "C") {
            const std::string name = event["name"];
            // With equal times the later entry in the file wins: samples of 100 and then 200 at
            // time 70 leave 200. An entry with an earlier time does not replace a later one,
            // wherever it stands.
            if (last_ts.count(name) == 0 || event["ts"].get<uint64_t>() >= last_ts[name]) {
                last_ts[name] = event["ts"];
                last[name] = event["args"]["bytes"];
            }
        }
        if (ph == "X") {
            EXPECT_TRUE(event["dur"].is_number_unsigned()) << event.dump();
        }
    }
    // Asking the map for a phase that never came up gives 0, so the check fails with the phase's
    // name.
    for (const char* ph : {"M", "C", "i", "X"}) EXPECT_GT(phases[ph], 0u) << "no event of phase " << ph;

    const tool_run status = orvictl({"--system", device(), "status", "--json"});
    ASSERT_EQ(status.code, 0) << describe(status);
    const nlohmann::json doc = nlohmann::json::parse(status.out);
    size_t compared = 0;
    for (const nlohmann::json& slot : doc["registry"]) {
        if (slot["kind"] == "free") continue;
        // The counter's name is put together from status, so slot number and name must agree
        // between the two commands.
        const std::string counter = "slot " + std::to_string(slot["slot"].get<int>()) + " " +
                                    slot["name"].get<std::string>() + ": bytes in use";
        ASSERT_EQ(last.count(counter), 1u) << counter;
        // Where the expected figure stands depends on the kind: a general heap has its own used
        // bytes, while the graphics, carve-out and remaining slots are measured by what their
        // region has lent.
        const uint64_t expected = slot["kind"] == "general" ? slot["general"]["used_bytes"].get<uint64_t>()
                                  : slot["kind"] == "graphics" ? doc["regions"]["graphics"]["lent_bytes"].get<uint64_t>()
                                  : slot["kind"] == "carve-out" ? doc["regions"]["carve_out"]["lent_bytes"].get<uint64_t>()
                                  : doc["regions"]["internal_memory"]["lent_bytes"].get<uint64_t>();
        EXPECT_EQ(last[counter], expected) << counter;
        compared += 1;
    }
    // Keeps the loop from passing with hardly any slot compared.
    EXPECT_GE(compared, 6u);
    for (const nlohmann::json& client : doc["clients"]) {
        const std::string counter = "client " + std::to_string(client["id"].get<int>()) + ": bytes held";
        // A client that holds nothing and has no counter is passed over. One that gave everything
        // back has a counter, which must end at 0. One that holds bytes without a counter fails,
        // because the lookup then gives 0.
        if (client["total"] == 0 && last.count(counter) == 0) continue;
        EXPECT_EQ(last[counter], client["total"].get<uint64_t>()) << counter;
    }
    // The largest free run of each general heap, as its chain stands.
    const tool_run map = orvictl({"--system", device(), "map", "--runs", "--json"});
    ASSERT_EQ(map.code, 0) << describe(map);
    const nlohmann::json heaps = nlohmann::json::parse(map.out)["heaps"];
    for (const nlohmann::json& heap : heaps) {
        // Stays 0 for a heap without a free run, and the counter must then end at 0 too.
        uint64_t largest = 0;
        for (const nlohmann::json& run_of_blocks : heap["chain"]) {
            if (run_of_blocks["state"] == "free") largest = std::max<uint64_t>(largest, run_of_blocks["size"]);
        }
        const std::string counter = "slot " + std::to_string(heap["slot"].get<int>()) + " " +
                                    heap["name"].get<std::string>() + ": largest free run";
        EXPECT_EQ(last[counter], largest) << counter;
    }
    // The counters can be expected to end at the device's present state only if no event is
    // missing from the record, so the tool has to report none lost and none damaged.
    EXPECT_NE(run.out.find("0 lost to the ring, 0 damaged"), std::string::npos) << run.out;
}


}  // namespace

#endif  // ORVICTL_PATH
