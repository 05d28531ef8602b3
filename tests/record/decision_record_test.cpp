// The record of decisions from the library's side, on both hosts: what every process of a
// multi-process run printed as debug lines is, byte for byte and in its order, what the record
// holds for that process; with debug output off the record is the same; the ring wraps and a
// reader tells the events it still holds from those overwritten, torn or damaged; the events of
// one call share its time stamp.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "heap_manager/decision_record.h"
#include "heap_manager/shared_state.h"
#include "platform/host.h"
#include "platform/wide_format.h"
#include "support/device.h"
#include "wce_orvi.h"

namespace {

// The record's events of the attached device, each with its text as the library prints it.
struct recorded {
    uint32_t process;
    uint32_t kind;
    std::string text;
};

std::vector<recorded> record_of_device() {
    const decision_ring& ring = state().decisions;
    std::vector<recorded> events;
    for (uint64_t seq = 1; seq <= ring.written; ++seq) {
        decision_event event{};
        EXPECT_TRUE(read_decision(ring, seq, &event)) << "event " << seq << " is not whole";
        wide_char line[debug_line_chars];
        const uint32_t length = decision_line(event, "", line, debug_line_chars);
        std::string text(length * 3, '\0');
        text.resize(wide_to_utf8(line, length, text.data(), static_cast<uint32_t>(text.size())));
        events.push_back({event.process, event.kind, text});
    }
    return events;
}

// The texts that the library printed for the process, in order: the record's own words (a
// release, which prints nothing) left out.
std::map<uint32_t, std::string> printed_by_process(const std::vector<recorded>& events) {
    std::map<uint32_t, std::string> texts;
    for (const recorded& event : events) {
        if (decision_texts[event.kind].source == text_own) continue;
        texts[event.process] += event.text;
    }
    return texts;
}

std::string all_texts(const std::vector<recorded>& events) {
    std::string text;
    for (const recorded& event : events) text += event.text;
    return text;
}

// Scripts of three clients: the general heaps, with refusals and bad releases; the exclusive
// regions, the graphics heap growing and a refusal that dumps the registry, and the per-client
// report; and a churn of many allocations and releases.
const std::vector<std::vector<std::string>> scripts = {
    {"boot", "alloc", "100", "0", "alloc", "5000", "1", "free", "$", "alloc", "0x900000", "0",
     "alloc", "64", "12", "alloc", "64", "77", "free", "0x400", "free", "0", "alloc", "0x10000", "9"},
    {"boot", "alloc", "0xA00000", "3", "free", "$", "alloc", "0x1000", "3", "alloc", "0x1000", "2",
     "free", "$", "alloc", "0", "99", "alloc", "0x2000", "3"},
    {"boot", "churn", "4", "300", "7"},
};

class DecisionRecordTest : public orvi_test::DeviceTest {
protected:
    std::string debug_file(size_t client) {
        const std::string path = debug_path() + ".client" + std::to_string(client);
        std::remove(path.c_str());
        files_.push_back(path);
        return path;
    }

    void TearDown() override {
        for (const std::string& path : files_) std::remove(path.c_str());
        DeviceTest::TearDown();
    }

    // Runs the scripts one after another on a fresh device `name`, with debug output to a file
    // per client or off, and returns the device's record.
    std::vector<recorded> run_one_by_one(const std::string& name, bool debug_on) {
        host::power_cycle(name);
        EXPECT_TRUE(host::attach(name));
        for (size_t client = 0; client < scripts.size(); ++client) {
            const std::string sink = debug_on ? debug_file(100 + client) : "off";
            EXPECT_EQ(orvi_test::run_helper("spine_client", scripts[client], name, {{"ORVI_DEBUG", sink}}).exit_code, 0);
        }
        return record_of_device();
    }

private:
    std::vector<std::string> files_;
};

}  // namespace

TEST_F(DecisionRecordTest, EachProcessPrintedWhatTheRecordHoldsForIt) {
    ASSERT_EQ(orvi_boot_init(), 1u);
    std::vector<int> clients;
    std::vector<std::string> files;
    for (size_t client = 0; client < scripts.size(); ++client) {
        files.push_back(debug_file(client));
        // The second client loads the shipped library (the DLL on Win32) as an outside client does.
        clients.push_back(orvi_test::start_helper(client == 1 ? "spine_client_dyn" : "spine_client",
                                                  scripts[client], device(),
                                                  {{"ORVI_DEBUG", files.back()}},
                                                  debug_file(200 + client)));
    }
    for (int pid : clients) EXPECT_EQ(orvi_test::wait_helper(pid), 0);

    const std::vector<recorded> events = record_of_device();
    std::map<uint32_t, std::string> printed = printed_by_process(events);
    // The test process started the device; each client printed its own lines, which must be
    // one process's record, whole and in order.
    std::vector<std::string> outputs{take_debug_output()};
    for (const std::string& file : files) outputs.push_back(orvi_test::read_file(file));
    ASSERT_EQ(printed.size(), outputs.size());
    for (const std::string& output : outputs) {
        EXPECT_FALSE(output.empty());
        bool found = false;
        for (auto entry = printed.begin(); entry != printed.end(); ++entry) {
            if (entry->second != output) continue;
            printed.erase(entry);
            found = true;
            break;
        }
        EXPECT_TRUE(found) << "no process's record is this debug output:\n" << output;
    }

    // Every kind of decision that the scripts made is there, releases in words of the record's own.
    std::map<uint32_t, uint32_t> kinds;
    for (const recorded& event : events) kinds[event.kind] += 1;
    for (decision_kind kind :
         {decision_alloc_served, decision_alloc_heap_full, decision_alloc_refused, decision_alloc_bad_id,
          decision_release, decision_release_bad, decision_release_null, decision_heap_init,
          decision_alloc_served_exclusive, decision_graphics_busy, decision_registry_dump_entry,
          decision_report_totals}) {
        EXPECT_GT(kinds[kind], 0u) << "no event of kind " << kind;
    }
    EXPECT_EQ(kinds[decision_report_totals], client_ids);
    for (const recorded& event : events) {
        if (event.kind == decision_release) {
            EXPECT_EQ(event.text.rfind("[ORVI_RECORD] ", 0), 0u) << event.text;
        }
    }
}

TEST_F(DecisionRecordTest, WithDebugOutputOffTheRecordIsTheSame) {
    const std::string on = orvi_test::unique_device_name("on");
    const std::string off = orvi_test::unique_device_name("off");
    const std::string with_debug = all_texts(run_one_by_one(on, true));
    const std::string without = all_texts(run_one_by_one(off, false));
    host::power_cycle(on);
    host::power_cycle(off);
    EXPECT_GT(with_debug.size(), 1000u);
    EXPECT_EQ(with_debug, without);
}

TEST_F(DecisionRecordTest, TheRingKeepsTheLastEventsAndTellsOverwrittenAndTornOnesApart) {
    ASSERT_EQ(orvi_boot_init(), 1u);
    const decision_ring& ring = state().decisions;
    const uint64_t before = ring.written;
    for (uint32_t i = 0; i < decision_ring_events / 2 + 100; ++i) orvi_free(orvi_malloc(64 + i % 50, 4));
    const uint64_t written = ring.written;
    ASSERT_EQ(written, before + 2 * (decision_ring_events / 2 + 100));
    EXPECT_EQ(ring.capacity, decision_ring_events);
    EXPECT_EQ(ring.version, decision_record_version);

    decision_event event{};
    uint64_t whole = 0;
    for (uint64_t seq = 1; seq <= written; ++seq) whole += read_decision(ring, seq, &event) ? 1 : 0;
    EXPECT_EQ(whole, decision_ring_events) << "the ring holds the last events, no older one";
    ASSERT_TRUE(read_decision(ring, written, &event));
    EXPECT_EQ(event.kind, decision_release);
    EXPECT_EQ(event.fields.id, 4u);
    EXPECT_FALSE(read_decision(ring, written - decision_ring_events, &event)) << "overwritten";
    ASSERT_TRUE(read_decision(ring, written - decision_ring_events + 1, &event));

    // A word changed behind the writer's back, or an event whose writer never finished.
    decision_event& damaged = state().decisions.events[(written - 1) % decision_ring_events];
    damaged.fields.size ^= 0x10;
    EXPECT_FALSE(read_decision(ring, written, &event));
    damaged.fields.size ^= 0x10;
    ASSERT_TRUE(read_decision(ring, written, &event));
    const uint64_t seq = damaged.seq;
    damaged.seq = 0;
    EXPECT_FALSE(read_decision(ring, written, &event));
    damaged.seq = seq;
}

TEST_F(DecisionRecordTest, AnyWordOfAnEventChangedOrTwoNeighboursSwappedFailsItsCheck) {
    ASSERT_EQ(orvi_boot_init(), 1u);
    orvi_free(orvi_malloc(0x1234, 4));
    const decision_ring& ring = state().decisions;
    const uint64_t seq = ring.written;
    decision_event& slot = state().decisions.events[(seq - 1) % decision_ring_events];
    decision_event whole{};
    ASSERT_TRUE(read_decision(ring, seq, &whole));
    ASSERT_EQ(whole.kind, decision_release);

    struct damage {
        const char* what;
        void (*apply)(decision_event&);
    };
    const damage damages[] = {
        {"id", [](decision_event& e) { e.fields.id ^= 1; }},
        {"slot", [](decision_event& e) { e.fields.slot ^= 0x100; }},
        {"result", [](decision_event& e) { e.fields.result ^= 0x80000000u; }},
        {"last extra word", [](decision_event& e) { e.fields.extra[2] ^= 4; }},
        {"kind", [](decision_event& e) { e.kind = decision_alloc_served; }},
        {"thread", [](decision_event& e) { e.thread ^= 2; }},
        {"time, high word", [](decision_event& e) { e.microseconds ^= uint64_t{1} << 40; }},
        {"check word", [](decision_event& e) { e.check ^= 0x10000; }},
        {"id and slot swapped", [](decision_event& e) { std::swap(e.fields.id, e.fields.slot); }},
        {"address and size swapped",
         [](decision_event& e) { std::swap(e.fields.address, e.fields.size); }},
    };
    for (const damage& d : damages) {
        decision_event copy{};
        d.apply(slot);
        EXPECT_FALSE(read_decision(ring, seq, &copy)) << d.what;
        slot = whole;
        EXPECT_TRUE(read_decision(ring, seq, &copy)) << "after " << d.what;
    }
}

TEST_F(DecisionRecordTest, ACallsEventsShareOneStampAndAnotherThreadsCallTakesItsOwn) {
    ASSERT_EQ(orvi_boot_init(), 1u);
    const decision_ring& ring = state().decisions;
    // A request no heap holds: one event for each heap that refused it, then the refusal.
    const uint64_t before = ring.written;
    EXPECT_EQ(orvi_malloc(0x7FFFFFFF, 0), 0u);
    const uint64_t after = ring.written;
    ASSERT_GE(after - before, 2u);
    decision_event first{};
    ASSERT_TRUE(read_decision(ring, before + 1, &first));
    for (uint64_t seq = before + 2; seq <= after; ++seq) {
        decision_event event{};
        ASSERT_TRUE(read_decision(ring, seq, &event));
        EXPECT_EQ(event.microseconds, first.microseconds) << "event " << seq;
        EXPECT_EQ(event.thread, first.thread) << "event " << seq;
        EXPECT_EQ(event.process, first.process) << "event " << seq;
    }
    decision_event last{};
    ASSERT_TRUE(read_decision(ring, after, &last));
    EXPECT_EQ(last.kind, decision_alloc_refused);

    // The next call, on another thread of the process, is stamped as its own.
    std::thread([] { orvi_free(orvi_malloc(64, 4)); }).join();
    ASSERT_EQ(ring.written, after + 2);
    for (uint64_t seq = after + 1; seq <= after + 2; ++seq) {
        decision_event event{};
        ASSERT_TRUE(read_decision(ring, seq, &event));
        EXPECT_EQ(event.process, first.process);
        EXPECT_NE(event.thread, first.thread) << "event " << seq << " kept the last call's stamp";
        EXPECT_GE(event.microseconds, first.microseconds);
    }
}
