// Races for the exclusive regions between real processes, each with several threads: a region
// is never lent to two holders at once, the carve-out region is never registered twice, and the
// registry is sound and every total back at 0 when the dust settles.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "heap_manager/heap_check.h"
#include "heap_manager/shared_state.h"
#include "support/device.h"
#include "wce_orvi.h"

namespace {

constexpr int processes = 4;
constexpr int threads_per_process = 3;
constexpr int rounds = 50;  // grants per thread

struct race_outcome {
    uint32_t grants = 0;
    uint32_t violations = 0;
    uint32_t observations = 0;
};

class RegionRaceTest : public orvi_test::DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        ASSERT_EQ(orvi_boot_init(), 1u);
    }

    race_outcome race(const std::string& region) {
        const std::map<std::string, std::string> env{{"ORVI_LIBPATH", ORVI_LIBRARY_DIR},
                                                     {"ORVI_DEBUG", "off"}};
        // Every process begins at the same moment, once all of them are surely running.
        const auto start = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count() +
                           300;
        const std::string command = "race:" + region + ":" + std::to_string(threads_per_process) +
                                    ":" + std::to_string(rounds) + ":" + std::to_string(start);
        std::vector<int> pids;
        std::vector<std::string> outputs;
        for (int i = 0; i < processes; ++i) {
            outputs.push_back("/tmp/orvi_race_" + device() + "_" + std::to_string(i) + ".out");
            pids.push_back(orvi_test::start_helper("region_client", {command}, device(), env,
                                                   outputs.back()));
        }
        race_outcome total;
        for (int i = 0; i < processes; ++i) {
            EXPECT_EQ(orvi_test::wait_helper(pids[i]), 0) << "process " << i << " of " << region;
            const std::string text = orvi_test::read_file(outputs[i]);
            std::remove(outputs[i].c_str());
            race_outcome one;
            EXPECT_EQ(std::sscanf(text.c_str(), "grants=%u violations=%u observations=%u",
                                  &one.grants, &one.violations, &one.observations),
                      3)
                << text;
            total.grants += one.grants;
            total.violations += one.violations;
            total.observations += one.observations;
        }
        return total;
    }

    // Everything given back: no region lent, the registry as start-up left it, totals at 0.
    void expect_settled() {
        const heap_check_result check = heap_check_device();
        EXPECT_TRUE(check.sound) << check.message;
        const shared_state& s = state();
        for (uint32_t id = 0; id < client_ids; ++id) EXPECT_EQ(s.id_total[id], 0u) << "id " << id;
        EXPECT_EQ(s.plan[plan_graphics].used_bytes, 0u);
        EXPECT_EQ(s.plan[plan_graphics].size, 0x900000u);
        EXPECT_EQ(s.plan[plan_4mb].size, 0x400000u);
        EXPECT_EQ(s.plan[plan_carve].size, 0u);
        EXPECT_EQ(s.plan[plan_carve].used_bytes, 0u);
        EXPECT_EQ(s.plan[plan_heap1].size, 0x800000u);
        EXPECT_EQ(s.plan[plan_imem].used_bytes, 0u);
        EXPECT_EQ(s.imem.imem_enabled, 0u);
        uint32_t in_use = 0;
        for (const heap_entry& entry : s.registry) {
            if (entry.size == 0) continue;
            ++in_use;
            EXPECT_NE(entry.attr, 2u) << "the carve-out region stayed registered";
        }
        EXPECT_EQ(in_use, 6u);
    }
};

TEST_F(RegionRaceTest, GraphicsHeapBelowAndAbove9mbHasOneHolderAtATime) {
    const race_outcome outcome = race("graphics");
    EXPECT_EQ(outcome.violations, 0u);
    EXPECT_GT(outcome.grants, 0u);
    expect_settled();
    EXPECT_GE(state().plan[plan_graphics].max_used, 0xA00000u) << "grown at least once";
}

TEST_F(RegionRaceTest, CarveOutFirstActivationHappensOnce) {
    const race_outcome outcome = race("carve");
    EXPECT_EQ(outcome.violations, 0u);
    EXPECT_GT(outcome.grants, 0u);
    EXPECT_GE(outcome.observations, outcome.grants * 2);
    expect_settled();
}

TEST_F(RegionRaceTest, InternalMemoryForClient16HasOneHolderAtATime) {
    const race_outcome outcome = race("imem");
    EXPECT_EQ(outcome.violations, 0u);
    EXPECT_GT(outcome.grants, 0u);
    expect_settled();
    EXPECT_EQ(state().plan[plan_imem].owner_id, 26u);
}

// All three at once: the graphics heap's growth moves the slots the carve-out region registers
// into and leaves, while the internal memory is switched on and off.
TEST_F(RegionRaceTest, AllThreeRegionsAtOnce) {
    const race_outcome outcome = race("mixed");
    EXPECT_EQ(outcome.violations, 0u);
    EXPECT_GT(outcome.grants, 0u);
    expect_settled();
}

}  // namespace
