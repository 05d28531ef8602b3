// The walk along a chain by block sizes, on a chain that a client wrote over: a size that names
// its own block, one that wraps past 4 GiB back to an earlier block, one that runs past the
// area's end and one between 16-byte steps. The walk stops at the damaged block without looping,
// and the readers built on it (the heap check, the statistics walk) finish and say so.
#include <cstdint>
#include <cstdio>
#include <string>

#include "heap_engine/block_heap.h"
#include "heap_engine/block_heap_inspect.h"
#include "heap_engine/chain_walk.h"
#include "heap_manager/heap_check.h"
#include "support/device.h"

namespace {

constexpr uint32_t area_bytes = 512;
constexpr uint32_t taken_blocks = 4;  // of 32 bytes each, then one free block to the end

// A block heap over an area below 4 GiB (the device's addresses are 32-bit numbers) holding
// four blocks in use and the free rest.
class ChainWalkTest : public orvi_test::DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        heap = reinterpret_cast<mem_heap*>(static_cast<uintptr_t>(memory.address()));
        mem_heap_init(heap, memory.address() + 256, area_bytes);
        for (uint32_t i = 0; i < taken_blocks; ++i) {
            ASSERT_NE(mem_malloc(heap, 20, "t", 1), 0u);
        }
    }
    uint32_t block(uint32_t index) const { return heap->start_block + 32 * index; }

    orvi_test::LowMemory memory{4096};
    mem_heap* heap = nullptr;
};

// The blocks a walk stood on, and where it ended.
struct walked {
    uint32_t steps = 0;
    chain_walk end{};
};

walked walk_whole(const mem_heap& heap) {
    walked result;
    chain_walk walk = chain_walk_begin(heap);
    for (; chain_walk_on(walk); chain_walk_step(walk)) {
        // A walk that loops would pass this bound: every step moves 16 bytes at least.
        if (++result.steps > heap.total_bytes / block_granularity) break;
    }
    result.end = walk;
    return result;
}

TEST_F(ChainWalkTest, ASoundChainIsWalkedBlockByBlockToTheAreasEnd) {
    const walked result = walk_whole(*heap);
    EXPECT_EQ(result.steps, taken_blocks + 1);
    EXPECT_TRUE(chain_walk_through(result.end));
    EXPECT_EQ(result.end.block, heap->start_block + heap->total_bytes);
}

struct damage_case {
    const char* name;
    uint32_t size;  // written into the third block's header
};

const damage_case damage_cases[] = {
    {"SizeZeroNamesItsOwnBlock", 0},
    {"WrapsBackToTheBlockBefore", 0u - 32},
    {"WrapsBackToTheAreasStart", 0u - 64},
    {"RunsPastTheAreasEnd", area_bytes},
    {"LeadsBetweenSteps", 40},
};

class ChainWalkDamage : public ChainWalkTest,
                        public ::testing::WithParamInterface<damage_case> {};

TEST_P(ChainWalkDamage, TheWalkStopsAtTheDamagedBlockAndItsReadersFinish) {
    const uint32_t damaged = block(2);
    block_at(damaged)->size = GetParam().size;

    const walked result = walk_whole(*heap);
    EXPECT_EQ(result.steps, 2u);
    EXPECT_TRUE(result.end.broken);
    EXPECT_EQ(result.end.block, damaged);
    EXPECT_FALSE(chain_walk_through(result.end));

    // A walk from the damaged block itself stands on nothing.
    EXPECT_FALSE(chain_walk_on(chain_walk_from(*heap, damaged)));

    const heap_check_result check = heap_check_block_heap(heap);
    EXPECT_FALSE(check.sound);
    char at[16];
    std::snprintf(at, sizeof at, "0x%x", damaged);
    EXPECT_NE(std::string(check.message).find(at), std::string::npos) << check.message;
    EXPECT_NE(std::string(check.message).find("size"), std::string::npos) << check.message;

    // The statistics walk counts the blocks ahead of the damage and stops there.
    heap_stats stats{};
    mem_heap_stats(heap, &stats);
    EXPECT_EQ(stats.counters.block_count, 2u);
    EXPECT_EQ(stats.counters.used_blocks, 2u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ChainWalkDamage, ::testing::ValuesIn(damage_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// An area whose end wraps past 4 GiB is refused before any header is read.
TEST(ChainWalk, AnAreaThatWrapsPast4GiBIsBrokenAtOnce) {
    mem_heap heap{};
    heap.start_block = 0xFFFFFF00;
    heap.total_bytes = 0x200;
    const chain_walk walk = chain_walk_begin(heap);
    EXPECT_TRUE(walk.broken);
    EXPECT_FALSE(chain_walk_on(walk));
}

}  // namespace
