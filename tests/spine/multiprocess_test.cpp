// Real processes on one device: start-up once when several processes race their first call,
// buffers shared at the same address, releases from another process, and several processes
// allocating at once. The helpers are spine_client_dyn (loads libwce_orvi.so) and spine_client
// (links the library's objects); the test process reads the shared state block directly.
#include <sys/stat.h>

#include <cstdio>
#include <sstream>
#include <thread>

#include "spine/spine_support.h"

namespace {

using namespace spine;
using orvi_test::hex;

constexpr const char* dyn_client = "spine_client_dyn";
constexpr const char* linked_client = "spine_client";

class MultiprocessTest : public orvi_test::DeviceTest {
protected:
    void TearDown() override {
        for (const std::string& path : scratch_) std::remove(path.c_str());
        DeviceTest::TearDown();
    }

    std::string scratch(const std::string& what) {
        scratch_.push_back("/tmp/orvi_spine_" + device() + "_" + what);
        std::remove(scratch_.back().c_str());
        return scratch_.back();
    }

    static bool exists(const std::string& path) {
        struct stat info;
        return stat(path.c_str(), &info) == 0;
    }

    // Starts one helper per argument list, each announcing itself and then waiting for a common
    // go signal, so that their commands run at the same moment. Returns their outputs.
    std::vector<orvi_test::ProcessResult> race(
        const std::vector<std::pair<std::string, std::vector<std::string>>>& clients) {
        const std::string go = scratch("go");
        std::vector<int> pids;
        std::vector<std::string> ready_paths;
        std::vector<std::string> outputs;
        for (size_t i = 0; i < clients.size(); ++i) {
            ready_paths.push_back(scratch("ready" + std::to_string(i)));
            outputs.push_back(scratch("out" + std::to_string(i)));
            std::vector<std::string> args{"ready", ready_paths.back(), "await", go};
            args.insert(args.end(), clients[i].second.begin(), clients[i].second.end());
            pids.push_back(orvi_test::start_helper(clients[i].first, args, device(), {},
                                                   outputs.back()));
        }
        for (const std::string& path : ready_paths) {
            while (!exists(path)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::fclose(std::fopen(go.c_str(), "w"));
        std::vector<orvi_test::ProcessResult> results;
        for (size_t i = 0; i < pids.size(); ++i) {
            orvi_test::ProcessResult result;
            result.exit_code = orvi_test::wait_helper(pids[i]);
            result.output = orvi_test::read_file(outputs[i]);
            results.push_back(result);
        }
        return results;
    }

private:
    std::vector<std::string> scratch_;
};

// The values of the lines of `output` that begin with `key` and a blank.
std::vector<uint32_t> values(const std::string& output, const std::string& key) {
    std::vector<uint32_t> found;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + " ", 0) == 0) {
            found.push_back(static_cast<uint32_t>(std::stoul(line.substr(key.size() + 1), nullptr, 0)));
        }
    }
    return found;
}

TEST_F(MultiprocessTest, StartUpRunsOnceWhenProcessesRaceTheirFirstCall) {
    std::vector<std::pair<std::string, std::vector<std::string>>> clients;
    const char* ids[] = {"0", "1", "4", "5", "9", "10", "13", "14"};
    for (int i = 0; i < 8; ++i) {
        const std::string program = i % 2 == 0 ? dyn_client : linked_client;
        if (i % 4 < 2) {
            clients.push_back({program, {"boot"}});
        } else {
            clients.push_back({program, {"alloc", "100", ids[i]}});
        }
    }
    const auto results = race(clients);

    std::vector<uint32_t> buffers;
    for (size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        EXPECT_EQ(results[i].exit_code, 0) << results[i].output;
        if (i % 4 < 2) {
            EXPECT_EQ(values(results[i].output, "boot"), std::vector<uint32_t>{1});
        } else {
            const auto allocated = values(results[i].output, "alloc");
            ASSERT_EQ(allocated.size(), 1u);
            EXPECT_NE(allocated[0], 0u);
            buffers.push_back(allocated[0]);
        }
    }
    std::string startup;
    for (const std::string& line : lines_with(take_debug_output(), "HEAP")) startup += line + "\r\n";
    EXPECT_EQ(startup, first_startup_output);
    EXPECT_EQ(state().initialised, 1);
    expect_plan_registered();
    for (uint32_t buffer : buffers) EXPECT_EQ(header_of(buffer)->size, 100u);
}

TEST_F(MultiprocessTest, ABufferIsSharedAtTheSameAddressAndReleasedFromAnotherProcess) {
    // Written by one process...
    const auto writer = orvi_test::run_helper(
        dyn_client, {"alloc", "4096", "4", "fill", "$", "0x5a", "4096", "virt", "0x15A00000"},
        device());
    ASSERT_EQ(writer.exit_code, 0) << writer.output;
    const auto allocated = values(writer.output, "alloc");
    ASSERT_EQ(allocated.size(), 1u);
    const uint32_t buffer = allocated[0];
    EXPECT_EQ(buffer, heap1_start + 0x400);
    EXPECT_EQ(values(writer.output, "virt"), std::vector<uint32_t>{heap2_start});
    EXPECT_EQ(state().id_total[4], 4096u);

    // ...read at the same address here and in a third process of another executable...
    for (uint32_t i = 0; i < 4096; ++i) ASSERT_EQ(addr_ptr(buffer)[i], 0x5a) << i;
    std::memset(addr_ptr(buffer), 0xa5, 16);
    const auto reader = orvi_test::run_helper(
        linked_client, {"read", hex_line_value(buffer), "check", hex_line_value(buffer + 16), "0x5a",
                        "4080", "phys", hex_line_value(buffer), "write",
                        hex_line_value(buffer + 4095), "0x3c"},
        device());
    EXPECT_EQ(reader.exit_code, 0) << reader.output;
    EXPECT_EQ(values(reader.output, "read"), std::vector<uint32_t>{0xa5});
    EXPECT_EQ(addr_ptr(buffer)[4095], 0x3c);
    EXPECT_EQ(values(reader.output, "phys"), std::vector<uint32_t>{0x00100400});

    // ...and released by yet another process, which lowers the owner's total.
    const auto releaser = orvi_test::run_helper(dyn_client, {"free", hex_line_value(buffer)}, device());
    EXPECT_EQ(releaser.exit_code, 0) << releaser.output;
    EXPECT_EQ(state().id_total[4], 0u);
    EXPECT_EQ(state().id_max[4], 4096u);
    EXPECT_NE(block_of(buffer)->free_flag, 0);

    // The other way round: allocated here, released by a helper, and a second release there is
    // recognised as bad.
    const uint32_t mine = orvi_malloc(0x1234, 5);
    ASSERT_NE(mine, 0u);
    const auto twice = orvi_test::run_helper(
        linked_client, {"free", hex_line_value(mine), "free", hex_line_value(mine)}, device());
    EXPECT_EQ(twice.exit_code, 0) << twice.output;
    EXPECT_EQ(state().id_total[5], 0u);
    EXPECT_EQ(state().failures.bad_free_count, 1u);
    EXPECT_EQ(state().failures.last_fail_addr, mine);
}

TEST_F(MultiprocessTest, ProcessesAllocatingAtOnceLeaveEveryTotalExact) {
    ASSERT_EQ(orvi_boot_init(), 1u);
    const char* ids[] = {"0", "1", "9", "15"};  // two clients in HEAP1, two in the big heap
    std::vector<std::pair<std::string, std::vector<std::string>>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back({i % 2 == 0 ? dyn_client : linked_client,
                           {"churn", ids[i], "300", std::to_string(i + 1)}});
    }
    const auto results = race(clients);

    std::vector<uint32_t> held_buffers;
    for (size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(std::string("client id ") + ids[i]);
        EXPECT_EQ(results[i].exit_code, 0) << results[i].output;
        const auto held = values(results[i].output, "held");
        ASSERT_EQ(held.size(), 1u) << results[i].output;
        EXPECT_EQ(state().id_total[std::stoul(ids[i])], held[0]);
        for (uint32_t buffer : values(results[i].output, "addr")) held_buffers.push_back(buffer);
    }
    EXPECT_EQ(state().failures.bad_free_count, 0u);
    EXPECT_EQ(state().failures.alloc_fail_count, 0u);
    for (uint32_t slot : {0u, 3u}) expect_chain_sound(state().registry[slot]);

    // What they still hold goes back from here.
    for (uint32_t buffer : held_buffers) orvi_free(buffer);
    for (const char* id : ids) EXPECT_EQ(state().id_total[std::stoul(id)], 0u) << id;
    EXPECT_EQ(state().failures.bad_free_count, 0u);
}

}  // namespace
