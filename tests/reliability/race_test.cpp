// Races across processes and threads at once, on a device that nobody has started yet: first
// calls of every kind race for start-up, then general-heap churn with a client id per thread
// runs alongside the exclusive regions, whose growth and activation reshape the very heaps the
// churn uses. Start-up runs once; no buffer is lost, doubled or written by anyone but its
// holder; every total is exact throughout and 0 at the end; the heap check is sound.
// (tests/regions/region_race_test.cpp races the regions on their own.)
#include <thread>

#include "reliability/reliability_support.h"
#include "spine/spine_support.h"

namespace {

using namespace reliability;

class RaceTest : public orvi_test::DeviceTest {
protected:
    // Starts one helper per command list, all on this test's device; their outputs, after
    // each has ended with status 0.
    std::vector<std::string> run_all(const std::vector<std::vector<std::string>>& commands,
                                     const std::map<std::string, std::string>& env = {}) {
        std::vector<int> pids;
        std::vector<std::string> paths;
        for (size_t i = 0; i < commands.size(); ++i) {
            paths.push_back(scratch_path(device(), "race" + std::to_string(i)));
            pids.push_back(orvi_test::start_helper(client, commands[i], device(), env, paths[i]));
        }
        std::vector<std::string> outputs;
        for (size_t i = 0; i < pids.size(); ++i) {
            EXPECT_EQ(orvi_test::wait_helper(pids[i]), 0) << "process " << i;
            outputs.push_back(orvi_test::read_file(paths[i]));
            std::remove(paths[i].c_str());
        }
        return outputs;
    }
};

TEST_F(RaceTest, FirstCallsOfProcessesAndThreadsAtOnceStartTheLibraryOnce) {
    constexpr int processes = 6;
    const uint32_t ids[processes] = {0, 1, 4, 9, 10, 15};
    const long long start = shortly();
    std::vector<std::vector<std::string>> commands;
    for (int p = 0; p < processes; ++p) {
        commands.push_back({"first", std::to_string(start), "boot",
                            "malloc:" + std::to_string(ids[p]), p % 2 == 0 ? "virt" : "phys",
                            "free0"});
    }
    // This process races too, with threads of its own.
    std::vector<uint32_t> own(3);
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        sleep_until_start(start);
        own[0] = orvi_malloc(64, 5);
    });
    threads.emplace_back([&] {
        sleep_until_start(start);
        own[1] = orvi_boot_init();
    });
    threads.emplace_back([&] {
        sleep_until_start(start);
        own[2] = orvi_get_virt_addr(0x15A00000);
    });
    const std::vector<std::string> outputs = run_all(commands);
    for (std::thread& thread : threads) thread.join();

    std::vector<uint32_t> buffers{own[0]};
    for (int p = 0; p < processes; ++p) {
        SCOPED_TRACE("process " + std::to_string(p));
        const std::vector<std::string> results = lines_after(outputs[p], "first");
        ASSERT_EQ(results.size(), 4u) << outputs[p];
        EXPECT_EQ(results[0], "boot 0x1");
        ASSERT_EQ(results[1].rfind("malloc:" + std::to_string(ids[p]) + " 0x", 0), 0u);
        buffers.push_back(std::stoul(results[1].substr(results[1].find(' ') + 1), nullptr, 16));
        EXPECT_EQ(results[2], p % 2 == 0 ? "virt 0x22000000" : "phys 0x100000");
        EXPECT_EQ(results[3], "free0 0x1");
        EXPECT_EQ(state().id_total[ids[p]], 64u);
    }
    EXPECT_EQ(own[1], 1u);
    EXPECT_EQ(own[2], spine::heap2_start);
    std::string startup;
    for (const std::string& line : spine::lines_with(take_debug_output(), "HEAP")) {
        startup += line + "\r\n";
    }
    EXPECT_EQ(startup, spine::first_startup_output);
    EXPECT_EQ(state().failures.null_free_count, static_cast<uint32_t>(processes));
    for (uint32_t buffer : buffers) {
        ASSERT_NE(buffer, 0u);
        EXPECT_EQ(spine::header_of(buffer)->size, 64u);
        orvi_free(buffer);
    }
    for (uint32_t id = 0; id < client_ids; ++id) EXPECT_EQ(state().id_total[id], 0u) << "id " << id;
    EXPECT_EQ(state().failures.bad_free_count, 0u);
    const heap_check_result check = heap_check_device();
    EXPECT_TRUE(check.sound) << check.message;
}

TEST_F(RaceTest, GeneralChurnAndExclusiveRegionsTogetherLoseAndDoubleNothing) {
    // Three general clients per process (HEAP1, the big heap, the small heap; 15 takes 1-2 MB
    // buffers that spill into the 4 MB heap the graphics heap grows over) and one region.
    const std::vector<std::vector<std::string>> roles{
        {"g:0", "g:1", "g:9", "x:graphics"},
        {"g:4", "g:5", "g:14", "x:carve"},
        {"g:6", "g:7", "g:10", "x:imem"},
        {"g:8", "g:13", "g:15:big", "x:graphics"},
    };
    const long long start = shortly();
    std::vector<std::vector<std::string>> commands;
    for (size_t p = 0; p < roles.size(); ++p) {
        std::vector<std::string> command{"churn", std::to_string(start), "400", std::to_string(p)};
        command.insert(command.end(), roles[p].begin(), roles[p].end());
        commands.push_back(command);
    }
    const std::vector<std::string> outputs =
        run_all(commands, {{"ORVI_LIBPATH", ORVI_LIBRARY_DIR}, {"ORVI_DEBUG", "off"}});

    uint32_t graphics_grants = 0;
    for (size_t p = 0; p < roles.size(); ++p) {
        const std::vector<std::string> lines = lines_after(outputs[p], "role");
        ASSERT_EQ(lines.size(), roles[p].size()) << outputs[p];
        for (size_t r = 0; r < lines.size(); ++r) {
            SCOPED_TRACE(lines[r]);
            uint32_t ops = 0;
            uint32_t grants = 0;
            uint32_t violations = 0;
            const std::string& role = roles[p][r];
            ASSERT_EQ(
                std::sscanf(lines[r].c_str(), (role + " ops=%u grants=%u violations=%u").c_str(),
                            &ops, &grants, &violations),
                3);
            EXPECT_EQ(ops, 400u);
            EXPECT_EQ(violations, 0u);
            // Two threads race for the graphics heap, and one may lose every time; the internal
            // memory is not mapped under AddressSanitizer on x86_64.
            if (role == "x:graphics") {
                graphics_grants += grants;
            } else if (role != "x:imem") {
                EXPECT_GT(grants, 0u);
            }
        }
    }
    const shared_state& s = state();
    EXPECT_GT(graphics_grants, 0u);
    EXPECT_GE(s.plan[plan_graphics].max_used, 0xA00000u) << "the graphics heap never grew";
    EXPECT_EQ(s.plan[plan_carve].max_used, 0x200000u) << "the carve-out region was never taken";
    for (uint32_t id = 0; id < client_ids; ++id) EXPECT_EQ(s.id_total[id], 0u) << "id " << id;
    EXPECT_EQ(s.failures.bad_free_count, 0u);
    EXPECT_EQ(s.plan[plan_graphics].used_bytes, 0u);
    EXPECT_EQ(s.plan[plan_carve].used_bytes, 0u);
    EXPECT_EQ(s.imem.imem_enabled, 0u);
    EXPECT_EQ(plan_disagreement(), "");
    const heap_check_result check = heap_check_device();
    EXPECT_TRUE(check.sound) << check.message;
}

}  // namespace
