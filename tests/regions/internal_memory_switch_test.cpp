// The internal memory's remote switch runs without the task lock: a switch-on that takes long
// holds up no other client, and the region is still lent to one holder at a time. A client that
// dies in the middle of a switch leaves the region to the next request. (What the error device's
// fatal report does in a switch: internal_memory_error_device_test.)
#include "regions/switch_support.h"

namespace {

using namespace switch_test;

TEST_F(InternalMemorySwitchTest, ASlowSwitchOnHoldsUpNobodyAndKeepsTheRegionForItsCaller) {
    start_holder({"take:16:2000"}, variant("gated"), {{"ORVI_REMOTE_ENABLE_GATE", gate}});
    ASSERT_TRUE(remote_calls_become("enable 1\n")) << "the holder never reached the switch-on";

    ASSERT_TRUE(general_heap_clients_go_on());
    expect_switching(imem_switching_on);
    // The region is the holder's: a request from here is refused without a remote call, and a
    // release of the base, which nobody holds yet, is refused too.
    EXPECT_EQ(orvi_malloc(0x1000, imem_id), 0u);
    orvi_free(base);
    EXPECT_EQ(take_debug_lines(),
              (std::vector<std::string>{
                  line("id=16, size=0x1000, heap_index=5, allocation fail, try next heap."),
                  line("id=16, did not find a heap that matched this id.")}));
    EXPECT_EQ(state().failures.bad_free_count, 0u);
    expect_switching(imem_switching_on);

    open_gate();
    ASSERT_EQ(wait_for_holder(), 0);
    EXPECT_EQ(read_file(holder_output), "80000000\n");
    EXPECT_EQ(lines_of(read_file(holder_debug)),
              (std::vector<std::string>{line("id=16, size=0x2000, h->func.malloc return adr=0x80000000.")}));
    EXPECT_EQ(read_file(remote_log), "enable 1\n");
    EXPECT_EQ(state().imem.imem_enabled, imem_on);
    EXPECT_EQ(imem().owner_id, imem_id);
    EXPECT_EQ(imem().used_bytes, 0x2000u);
    EXPECT_EQ(state().id_total[imem_id], 0x2000u);
    EXPECT_EQ(state().failures.alloc_fail_count, 1u) << "the request refused here";

    orvi_free(base);
    EXPECT_EQ(read_file(remote_log), "enable 1\ndisable 1\n");
    EXPECT_EQ(state().imem.imem_enabled, imem_off);
    EXPECT_EQ(state().id_total[imem_id], 0u);
}

// Twelve threads of four processes ask for the region while the holder switches it on, and
// then race for it once it is released: each loan is one switch-on and one switch-off, and no
// two holders ever share the region.
TEST_F(InternalMemorySwitchTest, ManyProcessesRacingASlowSwitchOnAreRefusedThenLentOneAtATime) {
    const std::map<std::string, std::string> env{{"ORVI_LIBPATH", variant("gated")},
                                                 {"ORVI_REMOTE_LOG", remote_log},
                                                 {"ORVI_REMOTE_ENABLE_GATE", gate},
                                                 {"ORVI_DEBUG", "off"}};
    start_holder({"take:16:1000", "free:80000000"}, variant("gated"), {{"ORVI_REMOTE_ENABLE_GATE", gate}});
    ASSERT_TRUE(remote_calls_become("enable 1\n")) << "the holder never reached the switch-on";

    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const std::string race = "race:imem:3:20:" + std::to_string(now + 100);
    std::vector<std::string> outputs;
    for (int i = 0; i < 4; ++i) {
        outputs.push_back(holder_output + ".racer" + std::to_string(i));
        racer_pids.push_back(
            orvi_test::start_helper("region_client", {race}, device(), env, outputs.back()));
    }
    // Hundreds of requests arrive while the switch-on lasts; every one is refused.
    ASSERT_TRUE(within_bound([&] { return state().failures.alloc_fail_count >= 300; }));
    EXPECT_EQ(read_file(remote_log), "enable 1\n") << "a second switch-on while the first lasted";
    expect_switching(imem_switching_on);

    open_gate();
    EXPECT_EQ(wait_for_holder(), 0);
    EXPECT_EQ(read_file(holder_output), "80000000\nok\n");
    uint32_t grants = 0;
    for (size_t i = 0; i < racer_pids.size(); ++i) {
        EXPECT_EQ(wait_within_bound(racer_pids[i]), 0) << "racer " << i;
        racer_pids[i] = 0;
        uint32_t granted = 0;
        uint32_t violations = 0;
        uint32_t observations = 0;
        const std::string text = read_file(outputs[i]);
        EXPECT_EQ(std::sscanf(text.c_str(), "grants=%u violations=%u observations=%u", &granted,
                              &violations, &observations),
                  3)
            << text;
        EXPECT_EQ(violations, 0u) << "racer " << i;
        grants += granted;
        std::remove(outputs[i].c_str());
    }
    EXPECT_GT(grants, 0u);
    const std::string calls = read_file(remote_log);
    EXPECT_EQ(count_of(calls, "enable 1\n"), grants + 1) << "one switch-on per loan";
    EXPECT_EQ(count_of(calls, "disable 1\n"), grants + 1) << "one switch-off per loan";
    EXPECT_EQ(state().imem.imem_enabled, imem_off);
    EXPECT_EQ(state().id_total[imem_id], 0u);
    const heap_check_result check = heap_check_device();
    EXPECT_TRUE(check.sound) << check.message;
}

// The holder dies while the remote library switches, on or off.
struct dead_case {
    const char* name;
    const char* gate;  // the remote library's entry point that waits, until the holder is dead
    std::vector<std::string> commands;
    const char* calls;  // what the remote library received when the holder is killed
    uint32_t power_left;
};

void PrintTo(const dead_case& c, std::ostream* out) { *out << c.name; }

class DeadSwitcher : public InternalMemorySwitchTest,
                     public ::testing::WithParamInterface<dead_case> {};

TEST_P(DeadSwitcher, LeavesTheRegionToTheNextRequest) {
    const dead_case& c = GetParam();
    start_holder(c.commands, variant("gated"), {{c.gate, gate}});
    ASSERT_TRUE(remote_calls_become(c.calls));
    kill_holder_and_take_over(c.power_left);
}

INSTANTIATE_TEST_SUITE_P(
    Moments, DeadSwitcher,
    ::testing::Values(dead_case{"in_the_switch_on", "ORVI_REMOTE_ENABLE_GATE", {"take:16:2000"},
                                "enable 1\n", imem_switching_on},
                      dead_case{"in_the_switch_off", "ORVI_REMOTE_DISABLE_GATE",
                                {"take:16:2000", "free:80000000"}, "enable 1\ndisable 1\n",
                                imem_switching_off}),
    [](const ::testing::TestParamInfo<dead_case>& info) { return info.param.name; });

}  // namespace
