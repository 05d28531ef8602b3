// Clients that die holding the task lock. A helper process is stopped at a test point, half-way
// through a change of shared state and at a known depth of the lock, then killed. A second
// client, blocked on the lock meanwhile, must go on: the lock is recovered (the debug output
// says so), the heap check and orvictl name what the dead holder left half done, the next
// operation repairs it, and afterwards the device is sound again or, where nothing can be
// repaired without guessing, the damage is named and contained. Every round runs on a device
// of its own, with other clients' buffers that must come through unchanged.
#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <functional>
#include <random>
#include <regex>
#include <sstream>

#include "heap_manager/heap_frame.h"
#include "heap_manager/heap_repair.h"
#include "platform/host.h"
#include "platform/platform.h"
#include "platform/test_points.h"
#include "reliability/reliability_support.h"

namespace {

using namespace reliability;
using orvi_test::helper_running;
using orvi_test::hex;
using orvi_test::killed_status;
using orvi_test::wait_helper_stopped;
using ::testing::HasSubstr;

constexpr uint32_t dying_id = 4;  // HEAP1
constexpr uint32_t dying_size = 5000;
constexpr uint32_t graphics_id = 3;
constexpr uint32_t carve_id = 2;
constexpr uint32_t rounds_per_point = 6;

std::string addr(uint32_t address) { return "0x" + hex(address); }

// What the dying client does in round `round`, and what it leaves to the client it charges.
struct round_plan {
    std::vector<std::string> commands;
    uint32_t pass = 1;       // the point stops the client the pass-th time it is reached
    uint32_t id = dying_id;  // whose total the round looks at after the repair
    uint32_t total = 0;      // that total: what the dead client still holds
    uint32_t release = 0;    // a buffer the test releases afterwards, still live
};

std::vector<std::string> repeated(uint32_t times, const std::vector<std::string>& commands) {
    std::vector<std::string> all;
    for (uint32_t i = 0; i < times; ++i) all.insert(all.end(), commands.begin(), commands.end());
    return all;
}

// The dying client allocates round + 1 buffers and dies in the last allocation; `last_counts`
// says whether that last one counts for the client once repaired.
round_plan allocations(uint32_t round, bool last_counts) {
    round_plan plan;
    plan.commands =
        repeated(round + 1, {"alloc", std::to_string(dying_size), std::to_string(dying_id)});
    plan.pass = round + 1;
    plan.total = (round + (last_counts ? 1 : 0)) * dying_size;
    return plan;
}

// The test allocates round + 1 buffers; the dying client releases them and dies in the last.
round_plan releases(uint32_t round, bool last_stays) {
    round_plan plan;
    for (uint32_t i = 0; i <= round; ++i) {
        const uint32_t buffer = orvi_malloc(dying_size, dying_id);
        EXPECT_NE(buffer, 0u);
        plan.commands.insert(plan.commands.end(), {"free", addr(buffer)});
        if (i == round && last_stays) plan.release = buffer;
    }
    plan.pass = round + 1;
    plan.total = last_stays ? dying_size : 0;
    return plan;
}

// A region change the dying client makes, at the first pass in even rounds and after one
// complete change of the same kind in odd rounds.
round_plan region_change(uint32_t round, uint32_t id, const std::vector<std::string>& first,
                         const std::vector<std::string>& again) {
    round_plan plan;
    plan.id = id;
    plan.commands = first;
    if (round % 2 == 1) {
        plan.commands.insert(plan.commands.end(), again.begin(), again.end());
        plan.pass = 2;
    }
    return plan;
}

round_plan lent(uint32_t round, uint32_t size, uint32_t id) {
    const uint32_t buffer = orvi_malloc(size, id);
    EXPECT_NE(buffer, 0u);
    const std::string sz = addr(size);
    return region_change(round, id, {"free", addr(buffer)},
                         {"alloc", sz, std::to_string(id), "free", "$"});
}

struct dying_point {
    test_point_id point;
    uint32_t depth;           // of the task lock where the client stops
    const char* half_done;    // what the dead holder leaves
    const char* found;        // what the heap check names before the repair
    const char* repair;       // what the repair's debug line says
    const char* still_found;  // what the heap check still names after it ("" when sound)
    const char* outcome;
    std::function<round_plan(uint32_t)> plan;
    // What is wrong with the memory plan after the repair, given the plan before the round ("" when
    // nothing); none for the points that leave the plan alone.
    std::function<std::string(const std::vector<region_rec>& before, uint32_t round)> plan_after = {};
};

std::string record_difference(const char* name, const region_rec& got, const region_rec& want) {
    if (std::memcmp(&got, &want, sizeof got) == 0) return "";
    const auto words = [](const region_rec& r) {
        return "{base 0x" + hex(r.base) + " size 0x" + hex(r.size) + " attr 0x" + hex(r.attr) +
               " used 0x" + hex(r.used_bytes) + " max_used 0x" + hex(r.max_used) +
               " max_request 0x" + hex(r.max_request) + " owner 0x" + hex(r.owner_id) + "}";
    };
    return std::string(name) + " " + words(got) + ", expected " + words(want) + "; ";
}

// A killed activation is undone: the carve-out's record and HEAP1's as they were before it, the
// owner too (the region's first owner in even rounds; in odd ones the client that took it and
// gave it back once already, which also raised the high-water marks).
std::string carve_plan_as_before(const std::vector<region_rec>& before, uint32_t round) {
    region_rec carve = before[plan_carve];
    if (round % 2 == 1) {
        carve.owner_id = region_owner_released;
        carve.max_used = carve.max_request = 0x100000;
    }
    return record_difference("carve-out", state().plan[plan_carve], carve) +
           record_difference("HEAP1", state().plan[plan_heap1], before[plan_heap1]);
}

const std::vector<dying_point>& dying_points() {
    static const std::vector<dying_point> points{
        {test_point_id::block_split, 1, "block split, block_count one short", "but the chain holds",
         "block_count=", "", "block_count recounted; the split block stays free",
         [](uint32_t r) { return allocations(r, false); }},
        {test_point_id::block_taken, 1, "block in use, pad and used_bytes not yet set",
         "in use but no live buffer", "allocation for id=4 undone, block 0x", "",
         "allocation undone: the block is free again",
         [](uint32_t r) { return allocations(r, false); }},
        {test_point_id::block_release, 1, "free_flag set, used_bytes too high", "used_bytes 0x",
         "used_bytes=", "", "used_bytes recounted; the buffer is released",
         [](uint32_t r) { return releases(r, false); }},
        {test_point_id::alloc_frame, 1, "block in use without a frame", "in use but no live buffer",
         "allocation for id=4 undone, block 0x", "", "allocation undone: the block is free again",
         [](uint32_t r) { return allocations(r, false); }},
        {test_point_id::alloc_check, 1, "frame written, trailer without its check value",
         "with a damaged trailer", "allocation for id=4 undone, block 0x", "",
         "allocation undone: the block is free again",
         [](uint32_t r) { return allocations(r, false); }},
        {test_point_id::alloc_total, 1, "buffer framed, client total not raised",
         "client 4: id_total", "allocation for id=4 undone, block 0x", "",
         "allocation undone: the block is free again, the total as it was",
         [](uint32_t r) { return allocations(r, false); }},
        {test_point_id::alloc_return, 1, "buffer framed and counted, its address not returned",
         "allocation of 0x1388 bytes for client 4 in slot 0", "allocation for id=4 undone, block 0x",
         "", "allocation undone: the block is free again; total recounted",
         [](uint32_t r) { return allocations(r, false); }},
        {test_point_id::release_total, 1, "client total lowered, buffer still live",
         "client 4: id_total", "release for id=4 finished, block 0x", "",
         "release finished: the block is free, the total as lowered",
         [](uint32_t r) { return releases(r, false); }},
        {test_point_id::release_frame, 1, "block released, its frame's marker still set",
         "release of 0x1388 bytes for client 4 in slot 0", "release for id=4 finished, block 0x", "",
         "release finished: the frame cleared",
         [](uint32_t r) { return releases(r, false); }},
        {test_point_id::graphics_grow, 3, "4 MB heap removed, graphics records at 9 MB",
         "reshaping 1 of the memory plan left in flight", "graphics heap growth undone", "",
         "growth rolled back: registry and records as before, 4 MB heap registered",
         [](uint32_t r) {
             return region_change(r, graphics_id, {"alloc", "0xB00000", "3"},
                                  {"free", "$", "alloc", "0xB00000", "3"});
         }},
        {test_point_id::graphics_shrink, 2, "4 MB heap registered again over the grown slot",
         "overlap", "graphics heap shrunk back, its release finished", "",
         "shrink and release carried forward; total recounted",
         [](uint32_t r) { return lent(r, 0xA00000, graphics_id); }},
        {test_point_id::carve_shrink, 3, "HEAP1's heap shrunk, carve-out record still empty",
         "region record base", "carve-out activation undone", "",
         "activation rolled back: carve-out not registered, HEAP1's heap whole, nothing lent",
         [](uint32_t r) {
             return region_change(r, carve_id, {"alloc", "0x100000", "2"},
                                  {"free", "$", "alloc", "0x100000", "2"});
         },
         carve_plan_as_before},
        {test_point_id::carve_release, 2, "carve-out removed, HEAP1's heap not grown back",
         "client 2: id_total", "carve-out release finished", "",
         "release carried forward: HEAP1's heap whole again; total recounted",
         [](uint32_t r) { return lent(r, 0x100000, carve_id); }},
    };
    return points;
}

std::string point_name(test_point_id id) { return test_point_names[static_cast<uint32_t>(id)]; }

class DyingClientTest : public RoundsTest {
protected:
    void SetUp() override {
        RoundsTest::SetUp();
        if (!test_points_built) GTEST_SKIP() << "built without ORVI_TEST_POINTS";
    }

    // One death at `point` in round `round`; true when everything held.
    bool survive(const dying_point& point, uint32_t round) {
        const std::string name = point_name(point.point);
        SCOPED_TRACE(name + " round " + std::to_string(round));
        bool held = true;
        const auto expect = [&](bool condition, const std::string& what) {
            if (!condition) ADD_FAILURE() << what;
            held = held && condition;
            return condition;
        };
        const std::string device = next_round();
        const std::vector<kept_buffer> kept = keep_others(round);
        const round_plan plan = point.plan(round);
        const std::vector<region_rec> plan_before(std::begin(state().plan), std::end(state().plan));
        take_debug_output();

        const std::string report = scratch(device, "stop");
        const std::string go = scratch(device, "go");
        const std::string dying_out = scratch(device, "dying");
        const std::string waiter_out = scratch(device, "waiter");
        const int dying =
            orvi_test::start_helper(client, plan.commands, device,
                                    {{"ORVI_TEST_STOP_AT", name + ":" + std::to_string(plan.pass)},
                                     {"ORVI_TEST_STOP_REPORT", report}},
                                    dying_out);
        if (!expect(wait_helper_stopped(dying), "the client never reached the point")) {
            orvi_test::kill_helper(dying);
            orvi_test::wait_helper(dying);
            return false;
        }
        expect(orvi_test::read_file(report) == name + " " + std::to_string(plan.pass) + " " +
                                                   std::to_string(point.depth) + "\n",
               "stopped as " + orvi_test::read_file(report));

        // The next client reaches the lock and waits there while the holder is stopped.
        const int waiter = orvi_test::start_helper(client,
                                                   {"boot", "check", "await", go, "alloc", "5000",
                                                    "5", "fill", "$", "0x55", "5000", "check"},
                                                   device, {}, waiter_out);
        expect(wait_for(
                   [&] { return !lines_after(orvi_test::read_file(waiter_out), "boot").empty(); }),
               "the next client did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        expect(helper_running(waiter) &&
                   lines_after(orvi_test::read_file(waiter_out), "check").empty(),
               "the next client got past a lock held by a stopped process");

        orvi_test::kill_helper(dying);
        expect(orvi_test::wait_helper(dying) == killed_status, "the client did not die");
        expect(wait_for(
                   [&] { return !lines_after(orvi_test::read_file(waiter_out), "check").empty(); }),
               "the next client never got the lock");
        std::fclose(std::fopen(go.c_str(), "w"));
        expect(orvi_test::wait_helper(waiter) == 0, "the next client failed");

        const std::string output = orvi_test::read_file(waiter_out);
        const std::vector<std::string> checks = lines_after(output, "check");
        const std::vector<std::string> allocated = lines_after(output, "alloc");
        const std::string log = take_debug_output();
        if (!expect(checks.size() == 2 && allocated.size() == 1, "next client: " + output))
            return false;
        expect(allocated[0] != "0x0", "the next client got no buffer");
        size_t recoveries = 0;
        for (size_t at = log.find(recovery_line); at != std::string::npos;
             at = log.find(recovery_line, at + 1)) {
            ++recoveries;
        }
        expect(recoveries == 1, "recovery lines: " + std::to_string(recoveries));

        // Before the repair: named by the heap check.
        expect(checks[0].find(point.found) != std::string::npos,
               "before the repair, expected \"" + std::string(point.found) + "\" in:\n" + checks[0]);
        expect(log.find(point.repair) != std::string::npos,
               "the repair did not say \"" + std::string(point.repair) + "\":\n" + log);

        // After it: sound, or still naming what cannot be repaired.
        const heap_check_result after = heap_check_device();
        const bool want_sound = point.still_found[0] == '\0';
        expect(after.sound == want_sound &&
                   std::string(after.message).find(point.still_found) != std::string::npos,
               std::string("after the repair: ") + after.message);
        expect(checks[1].rfind(want_sound ? "sound" : "unsound", 0) == 0,
               "the next client's check after the repair: " + checks[1]);
        if (orvictl_built) {
            const tool_check tool = orvictl_check(device);
            expect(tool.sound == want_sound, "orvictl after the repair:\n" + tool.output);
        }
        expect(plan_disagreement().empty(), "memory plan: " + plan_disagreement());
        if (point.plan_after) {
            const std::string wrong = point.plan_after(plan_before, round);
            expect(wrong.empty(), "memory plan after the repair: " + wrong);
        }
        expect(
            state().id_total[plan.id] == plan.total,
            "total of client " + std::to_string(plan.id) + ": 0x" + hex(state().id_total[plan.id]));
        for (const kept_buffer& buffer : kept) {
            expect(damaged_at(buffer) < 0,
                   "another client's buffer changed at 0x" + hex(buffer.address));
        }
        if (plan.release != 0) {
            orvi_free(plan.release);
            expect(state().id_total[plan.id] == 0 && state().failures.bad_free_count == 0,
                   "the buffer left live could not be released");
        }
        return held;
    }
};

TEST_F(DyingClientTest, EveryPointIsRecoveredRepairedOrContainedRoundAfterRound) {
    std::string table =
        "| Test point | Lock depth | Left half done | Named before the repair | Repair | After | "
        "Survived |\n|---|---|---|---|---|---|---|\n";
    uint32_t survived_all = 0;
    uint32_t attempted_all = 0;
    for (const dying_point& point : dying_points()) {
        uint32_t survived = 0;
        for (uint32_t round = 0; round < rounds_per_point; ++round) {
            if (survive(point, round)) ++survived;
        }
        survived_all += survived;
        attempted_all += rounds_per_point;
        std::printf("%-16s survived %u/%u\n", point_name(point.point).c_str(), survived,
                    rounds_per_point);
        table += "| `" + point_name(point.point) + "` | " + std::to_string(point.depth) + " | " +
                 point.half_done + " | heap check: \"" + point.found + "\" | \"" + point.repair +
                 "\" | " + point.outcome + " | " +
                 std::to_string(survived) + "/" + std::to_string(rounds_per_point) + " |\n";
    }
    std::printf("all points: survived %u/%u\n", survived_all, attempted_all);
    EXPECT_EQ(survived_all, attempted_all);
    expect_docs_block("dying-clients", table);
}

// Several clients wait behind the dead holder; each goes on, one of them recovers the lock.
TEST_F(DyingClientTest, EveryClientWaitingBehindTheDeadHolderGoesOn) {
    const std::string device = next_round();
    const std::string report = scratch(device, "stop");
    const int dying = orvi_test::start_helper(
        client, {"alloc", "5000", "4"}, device,
        {{"ORVI_TEST_STOP_AT", "block_split"}, {"ORVI_TEST_STOP_REPORT", report}});
    ASSERT_TRUE(wait_helper_stopped(dying));
    take_debug_output();
    const uint32_t ids[] = {0, 1, 9, 10};
    std::vector<int> waiters;
    std::vector<std::string> outputs;
    for (uint32_t id : ids) {
        outputs.push_back(scratch(device, "waiter" + std::to_string(id)));
        waiters.push_back(orvi_test::start_helper(client, {"alloc", "700", std::to_string(id)},
                                                  device, {}, outputs.back()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int waiter : waiters) EXPECT_TRUE(helper_running(waiter));
    orvi_test::kill_helper(dying);
    EXPECT_EQ(orvi_test::wait_helper(dying), killed_status);
    for (size_t i = 0; i < waiters.size(); ++i) {
        EXPECT_EQ(orvi_test::wait_helper(waiters[i]), 0);
        const auto allocated = lines_after(orvi_test::read_file(outputs[i]), "alloc");
        ASSERT_EQ(allocated.size(), 1u);
        EXPECT_NE(allocated[0], "0x0");
        EXPECT_EQ(state().id_total[ids[i]], 700u);
    }
    const std::string log = take_debug_output();
    EXPECT_THAT(log, HasSubstr(recovery_line));
    EXPECT_EQ(log.find(recovery_line), log.rfind(recovery_line)) << "recovered more than once";
    const heap_check_result check = heap_check_device();
    EXPECT_TRUE(check.sound) << check.message;
}

// A stopped client that is let go again finishes its call as if it had never stopped: the
// point itself changes nothing.
TEST_F(DyingClientTest, AClientLetGoAtAPointFinishesItsCall) {
    const std::string device = next_round();
    const std::string out = scratch(device, "out");
    const int client_pid =
        orvi_test::start_helper(client, {"alloc", "0xA00000", "3", "check"}, device,
                                {{"ORVI_TEST_STOP_AT", "graphics_grow"}}, out);
    ASSERT_TRUE(wait_helper_stopped(client_pid));
    orvi_test::resume_helper(client_pid);
    EXPECT_EQ(orvi_test::wait_helper(client_pid), 0);
    const std::string output = orvi_test::read_file(out);
    EXPECT_EQ(lines_after(output, "alloc"), std::vector<std::string>{addr(state().heap2_base)});
    EXPECT_THAT(lines_after(output, "check"),
                ::testing::ElementsAre(HasSubstr("sound device sound")));
    EXPECT_EQ(state().plan[plan_graphics].size, graphics_max_size);
    EXPECT_EQ(plan_disagreement(), "");
    EXPECT_THAT(take_debug_output(), ::testing::Not(HasSubstr(recovery_line)));
}

// A client stopped from outside while it holds the lock, as a debugger stops it, is alive: the
// next client waits for as long as it stays stopped, nobody takes the lock over, and once it is
// let go the next client is served.
TEST_F(DyingClientTest, AClientStoppedHoldingTheLockIsNotTakenOver) {
    const std::string device = next_round();
    take_debug_output();
    // Three threads, so that the lock is held more often.
    const int churner = orvi_test::start_helper(
        client, {"churn", "0", "100000000", "1", "g:" + std::to_string(dying_id), "g:5", "g:6"},
        device);
    ASSERT_TRUE(wait_for([&] { return state().id_total[dying_id] != 0; }));
    // Stopped as soon as it is seen holding the lock, until it is still found holding it once
    // stopped (a suspension reaches a thread of another process a moment after it is asked for).
    // Holding, not handed the lock: a lock handed to a stopped thread that never took it up is
    // the next waiter's after a liveness period (nothing ran under it).
    const auto holding = [] {
        const host::task_lock_word word = host::task_lock_holder();
        return word.thread != 0 && !word.handed;
    };
    bool holds = false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!holds && std::chrono::steady_clock::now() < give_up) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        while (!holding() && std::chrono::steady_clock::now() < until) {
        }
        orvi_test::stop_helper(churner);
        ASSERT_TRUE(wait_helper_stopped(churner));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        holds = holding();
        if (!holds) orvi_test::resume_helper(churner);
    }
    ASSERT_TRUE(holds) << "the client was never found holding the lock";

    const std::string go = scratch(device, "go");
    const std::string out = scratch(device, "next");
    std::fclose(std::fopen(go.c_str(), "w"));
    const int next =
        orvi_test::start_helper(client, {"await", go, "alloc", "700", "0"}, device, {}, out);
    EXPECT_TRUE(wait_for([&] { return orvi_test::read_file(out) == "await\n"; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(helper_running(next) && lines_after(orvi_test::read_file(out), "alloc").empty())
        << "the next client got past a lock held by a stopped process";

    orvi_test::resume_helper(churner);
    EXPECT_EQ(orvi_test::wait_helper(next), 0);
    const std::vector<std::string> allocated = lines_after(orvi_test::read_file(out), "alloc");
    EXPECT_EQ(allocated.size(), 1u);
    EXPECT_NE(allocated, std::vector<std::string>{"0x0"});
    EXPECT_THAT(take_debug_output(), ::testing::Not(HasSubstr(recovery_line)));
    EXPECT_EQ(state().id_total[0], 700u);
    const heap_check_result check = heap_check_device();
    EXPECT_TRUE(check.sound) << check.message;
    orvi_test::kill_helper(churner);
    EXPECT_EQ(orvi_test::wait_helper(churner), killed_status);
}

// A record of an operation in flight whose block is no block of its heap's chain (here: inside
// a live buffer, where a frame could be forged) is cleared, and nothing is freed.
TEST_F(DyingClientTest, ARecordInFlightOutsideTheChainFreesNothing) {
    next_round();
    const kept_buffer held = keep(3000, 1, 0x11);
    const uint32_t inside = held.address - buffer_offset + 1024;
    for (const in_flight_kind kind : {in_flight_allocation, in_flight_release}) {
        state().in_flight = in_flight_operation{kind, 0, inside, 100, 1, 0};
        take_debug_output();
        zik_task_lock();
        repair_after_dead_holder();
        zik_task_free();
        EXPECT_THAT(take_debug_output(),
                    HasSubstr("[ORVI_DEBUG] HEAP repair heap_index=0, block 0x" + hex(inside) +
                              " of the operation in flight is no block of the chain, left as it "
                              "is\r\n"));
        EXPECT_EQ(state().in_flight.kind, in_flight_none);
        EXPECT_LT(damaged_at(held), 0);
        EXPECT_EQ(state().id_total[1], 3000u);
        const heap_check_result check = heap_check_device();
        EXPECT_TRUE(check.sound) << check.message;
    }
}

// Clients killed at moments nobody chose, as the kills of an outside storm fall: a churning
// client of HEAP1 dies wherever it is, inside the library or not. After each kill the next
// operation repairs what it left, and the device must then be sound: no block in use that no
// live buffer frames, every total backed by buffers.
class KillStormTest : public RoundsTest {};

TEST_F(KillStormTest, AClientKilledAnywhereLeavesASoundDeviceOnceRepaired) {
    constexpr uint32_t kills = 40;
    const std::string device = next_round();
    std::mt19937 random(20240601);
    take_debug_output();
    for (uint32_t kill_index = 0; kill_index < kills; ++kill_index) {
        SCOPED_TRACE("kill " + std::to_string(kill_index));
        const int churner = orvi_test::start_helper(
            client,
            {"churn", "0", "100000000", std::to_string(kill_index), "g:" + std::to_string(dying_id)},
            device);
        // Once it holds buffers it is at work in the library, however long it took to start.
        ASSERT_TRUE(wait_for([&] { return state().id_total[dying_id] != 0; }))
            << "the churning client never allocated";
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
        orvi_test::kill_helper(churner);
        ASSERT_EQ(orvi_test::wait_helper(churner), killed_status);
        orvi_free(orvi_malloc(100, 5));
        const heap_check_result check = heap_check_device();
        ASSERT_TRUE(check.sound) << check.message;
        // What the dead client held is live buffers and nothing else: each can be released.
        std::vector<uint32_t> left;
        const heap_entry& heap1 = state().registry[0];
        for (uint32_t block = heap1.heap.start_block;
             block != heap1.heap.start_block + heap1.heap.total_bytes;
             block += block_at(block)->size) {
            const alloc_header* live = live_buffer(&heap1, block + buffer_offset);
            if (live != nullptr && live->id == dying_id) left.push_back(block + buffer_offset);
        }
        for (uint32_t buffer : left) orvi_free(buffer);
        EXPECT_EQ(state().id_total[dying_id], 0u);
        EXPECT_EQ(state().failures.bad_free_count, 0u);
    }
    const std::string log = take_debug_output();
    size_t recoveries = 0;
    for (size_t at = log.find(recovery_line); at != std::string::npos;
         at = log.find(recovery_line, at + 1)) {
        ++recoveries;
    }
    std::printf("%zu of %u kills took a holder of the task lock\n", recoveries, kills);
    EXPECT_EQ(log.find("without a live frame"), std::string::npos) << log;
}

// The shipped library carries no test point: neither the hook nor the variable that arms it.
// The record of decisions after a death inside one: the dead client's whole events, then the
// recovery and the repair, and never the event it was writing or about to write.
TEST_F(DyingClientTest, AClientKilledInsideADecisionLeavesWholeEventsThenTheRecoveryAndRepair) {
    if (!orvictl_built) GTEST_SKIP() << "built without orvictl";
    for (const char* point : {"alloc_total:2", "decision_commit:2"}) {
        SCOPED_TRACE(point);
        const std::string device = next_round();
        const std::string out = scratch(device, "dying");
        const int dying = orvi_test::start_helper(client, {"boot", "alloc", "5000", "4", "alloc", "6000", "4"},
                                                  device, {{"ORVI_TEST_STOP_AT", point}}, out);
        ASSERT_TRUE(orvi_test::wait_helper_stopped(dying));
        orvi_test::kill_helper(dying);
        orvi_test::wait_helper(dying);
        ASSERT_EQ(orvi_test::run_helper(client, {"alloc", "7000", "5"}, device).exit_code, 0);

        const reliability::tool_check log = reliability::orvictl_run(device, {"log"});
        ASSERT_TRUE(log.sound) << log.output;
        EXPECT_EQ(log.output.find("torn or damaged"), std::string::npos) << log.output;
        const std::regex whole("^#[0-9]+ [0-9-]+ [0-9:.]+ pid ([0-9]+) tid [0-9]+  (\\[ORVI_[A-Z]+\\] .*)\r$");
        std::vector<std::string> dead_lines, after;
        std::istringstream lines(log.output);
        for (std::string line; std::getline(lines, line);) {
            std::smatch match;
            ASSERT_TRUE(std::regex_match(line, match, whole)) << "not a whole event: " << line;
            if (std::stoi(match[1]) == dying) dead_lines.push_back(match[2]);
            else if (!dead_lines.empty()) after.push_back(match[2]);
        }
        ASSERT_EQ(dead_lines.size(), 1u) << log.output;
        EXPECT_THAT(dead_lines[0], testing::HasSubstr("id=4, size=0x1388, heap_index=0, mem_malloc return=0x"));
        const std::vector<std::string> expected{
            "[ORVI_DEBUG] task lock recovered from a dead holder",
            "[ORVI_DEBUG] HEAP repair after a dead task lock holder",
            "[ORVI_DEBUG] HEAP repair heap_index=0, allocation for id=4 undone, block 0x",
            "[ORVI_DEBUG] HEAP repair done",
            "[ORVI_DEBUG] id=5, size=0x1b58, heap_index=0, mem_malloc return=0x",
        };
        size_t next = 0;
        for (const std::string& line : after) {
            if (next < expected.size() && line.rfind(expected[next], 0) == 0) ++next;
        }
        EXPECT_EQ(next, expected.size()) << "in order after the dead client's events:\n" << log.output;
    }
}

TEST_F(DyingClientTest, TheShippedLibraryHasNoTestPoints) {
    const std::string library = orvi_test::read_file(ORVI_LIBRARY_FILE);
    ASSERT_GT(library.size(), 10000u) << ORVI_LIBRARY_FILE;
    EXPECT_EQ(library.find("ORVI_TEST_STOP_AT"), std::string::npos);
    EXPECT_EQ(library.find("test_point_reached"), std::string::npos);
    // The same look finds them in a helper built from the test objects.
    const std::string helper = orvi_test::read_file(orvi_test::helper_path(client));
    EXPECT_NE(helper.find("ORVI_TEST_STOP_AT"), std::string::npos);
}

}  // namespace
