// What every reading command shares: it leaves the device byte for byte as it was.
#include "tools/orvictl_support.h"

#include <cctype>

#ifdef ORVICTL_PATH

namespace {

using namespace orvictl_test;
using orvi_test::read_file;

TEST_F(OrvictlTest, ReadingCommandsLeaveTheDeviceByteIdentical) {
    script_device();
    inspection::device_view view;
    ASSERT_TRUE(inspection::open_device_view(device(), inspection::view_access::read_only, &view));
    const std::vector<uint8_t> state_before = bytes_of(view.state, sizeof(shared_state));
    const std::vector<uint8_t> heap1_before = bytes_of(addr_ptr(s().heap1_base), s().heap1_size);
    const std::vector<uint8_t> heap2_before = bytes_of(addr_ptr(s().heap2_base), s().heap2_size);
    const std::string svg = "/tmp/orvictl_test_" + device() + "_ro.svg";
    const std::vector<std::vector<std::string>> commands = {
        {"status"}, {"status", "--json"}, {"map"}, {"map", "--runs", "--svg", svg}, {"map", "--json"},
        {"check"},  {"--relative", "status"}, {"--no-lock", "map"}, {"watch", "--once"},
    };
    for (const auto& command : commands) {
        std::vector<std::string> args{"--system", device()};
        args.insert(args.end(), command.begin(), command.end());
        const tool_run run = orvictl(args);
        EXPECT_EQ(run.code, 0) << command[0] << ": " << describe(run);
        EXPECT_TRUE(bytes_of(view.state, sizeof(shared_state)) == state_before) << command[0];
    }
    EXPECT_TRUE(bytes_of(addr_ptr(s().heap1_base), s().heap1_size) == heap1_before);
    EXPECT_TRUE(bytes_of(addr_ptr(s().heap2_base), s().heap2_size) == heap2_before);
    inspection::close_device_view(&view);
    std::remove(svg.c_str());
}


// --- damaged rings: no reading command hangs on the record's words --------------------------------

// A reading command that has not ended after this long hangs; it is killed, and the case fails.
constexpr int hang_ms = 20000;

// Waits for `tool` at most hang_ms; a tool still running then is killed and reported.
tool_run finish_or_kill(const started_tool& tool, const std::string& what) {
    for (int waited = 0; orvi_test::helper_running(tool.pid) && waited < hang_ms; waited += 20) pause_ms(20);
    if (orvi_test::helper_running(tool.pid)) {
        ADD_FAILURE() << what << ": still running after " << hang_ms << " ms";
        orvi_test::kill_helper(tool.pid);
    }
    return finish_orvictl(tool);
}

struct ring_damage {
    const char* name;
    void (*apply)(decision_ring& ring);
    int log_code;  // 1: nothing whole is left to print
};

void PrintTo(const ring_damage& damage, std::ostream* out) { *out << damage.name; }

const ring_damage ring_damages[] = {
    {"written all ones", [](decision_ring& ring) { ring.written = ~uint64_t{0}; }, 1},
    {"written past the end",  // every event of the ring is of an earlier lap than `written` says
     [](decision_ring& ring) { ring.written += 3 * uint64_t{decision_ring_events}; }, 1},
    {"mid-wrap",  // the ring has wrapped and a writer of the next lap died half-way through a slot
     [](decision_ring& ring) {
         ring.events[(ring.written % decision_ring_events)].seq = ring.written + 1;
         ring.events[(ring.written + 1) % decision_ring_events].seq = ring.written + decision_ring_events + 5;
     },
     0},
    {"damaged events",  // every other event's check word is wrong
     [](decision_ring& ring) {
         for (uint32_t i = 0; i < decision_ring_events; i += 2) ring.events[i].check ^= 0x5a5a5a5a;
     },
     0},
};

class OrvictlDamagedRing : public OrvictlTest, public ::testing::WithParamInterface<ring_damage> {};

TEST_P(OrvictlDamagedRing, EveryReadingCommandEndsAndClientsGoOn) {
    script_device();
    // Past the wrap, so that every slot of the ring holds an event.
    for (uint32_t i = 0; i < decision_ring_events / 2 + 100; ++i) orvi_free(orvi_malloc(100, 4));
    GetParam().apply(s().decisions);
    const std::string trace = "/tmp/orvictl_test_" + device() + ".json";

    struct reading {
        std::vector<std::string> args;
        int code;
    };
    const std::vector<reading> readings = {
        {{"log"}, GetParam().log_code},
        {{"log", "--json", "--client", "4"}, GetParam().log_code},
        {{"log", "--since", "18446744073709551614"}, 1},
        {{"trace", "--out", trace}, 0},
        {{"watch", "--once"}, 0},
        {{"status"}, 0},
        {{"map"}, 0},
    };
    // On the device, and on its image.
    const std::string image = "/tmp/orvictl_test_" + device() + ".img";
    const tool_run saved = finish_or_kill(start_orvictl({"--system", device(), "save", image}), "save");
    ASSERT_EQ(saved.code, 0) << describe(saved);
    for (const std::vector<std::string>& source : {std::vector<std::string>{"--system", device()},
                                                   std::vector<std::string>{"--image", image}}) {
        for (const reading& r : readings) {
            std::vector<std::string> args = source;
            args.insert(args.end(), r.args.begin(), r.args.end());
            const tool_run run = finish_or_kill(start_orvictl(args), r.args[0]);
            EXPECT_EQ(run.code, r.code) << source[0] << " " << r.args[0] << ": " << run.err.substr(0, 2000);
        }
    }
    std::remove(trace.c_str());
    std::remove(image.c_str());

    // A watch and a follower at work on the damaged device: the device's clients go on, and
    // neither takes the lock from them until they give up waiting (which would recover it).
    const uint64_t written = s().decisions.written;
    const started_tool watch = start_orvictl({"--system", device(), "watch", "--interval", "10"});
    const started_tool follow = start_orvictl({"--system", device(), "log", "--follow"});
    for (int i = 0; i < 40; ++i) {
        const uint32_t buffer = orvi_malloc(0x400, 5);
        EXPECT_NE(buffer, 0u);
        orvi_free(buffer);
        pause_ms(5);
    }
    const bool watch_interrupted = orvi_test::interrupt_program(watch.pid);
    const bool follow_interrupted = orvi_test::interrupt_program(follow.pid);
    const tool_run watched = finish_or_kill(watch, "watch");
    const tool_run followed = finish_or_kill(follow, "log --follow");
    if (watch_interrupted) {
        EXPECT_EQ(watched.code, 0) << watched.err.substr(0, 2000);
    }
    if (follow_interrupted) {
        EXPECT_EQ(followed.code, 0) << followed.err.substr(0, 2000);
    }
    EXPECT_EQ(count_of(watched.out, "orvictl watch: device"), count_of(watched.out, "Top clients")) << "a frame cut short";
    EXPECT_EQ(s().failures.alloc_fail_count, 1u) << "the scripted refusal alone";
    // No client waited so long for the lock that it recovered it.
    for (uint64_t seq = written + 1; seq <= s().decisions.written && seq - written <= 200; ++seq) {
        decision_event event{};
        if (read_decision(s().decisions, seq, &event)) {
            EXPECT_NE(event.kind, decision_lock_recovered);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rings, OrvictlDamagedRing, ::testing::ValuesIn(ring_damages),
                         [](const ::testing::TestParamInfo<ring_damage>& info) {
                             std::string name = info.param.name;
                             for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

}  // namespace

#endif  // ORVICTL_PATH
