// The heap checker: sound on every state the library reaches, read-only, and precise about the
// first thing that is wrong: every byte of a block header, an alloc_header and a trailer that
// carries an invariant is caught, and the message names the heap and the block.
#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "address.h"
#include "reshape/reshape_support.h"

namespace {

using namespace reshape_test;

class HeapCheckTest : public StartedDevice {};
using orvi_test::hex;

constexpr uint32_t buffer_size = 100;
constexpr uint8_t caller_pattern = 0x5C;

std::string heap_name(uint32_t index) {
    return "slot " + std::to_string(index) + " (heap 0x" + hex(slot(index).start) + ")";
}

// --- Sound states --------------------------------------------------------------------------

TEST_F(HeapCheckTest, HeapCheckPassesThroughTrafficOnEveryKindOfHeap) {
    struct request {
        uint32_t size;
        uint32_t id;
    };
    // HEAP1, the small heap, the big heap, the graphics heap growing over the 4 MB heap, and the
    // carve-out region that HEAP1 gives up its tail for.
    const std::vector<request> requests{
        {0, heap1_client},           {984, heap1_client}, {5000, 10},       {300 * kib, big_client},
        {10 * mib, graphics_client}, {mib, carve_client}, {7, heap1_client}};
    std::vector<uint32_t> buffers;
    for (const request& r : requests) {
        buffers.push_back(orvi_malloc(r.size, r.id));
        ASSERT_NE(buffers.back(), 0u) << "size " << r.size << " id " << r.id;
        ASSERT_TRUE(device_sound()) << "after allocating " << r.size << " for id " << r.id;
    }
    for (size_t i = 0; i < buffers.size(); i += 2) orvi_free(buffers[i]);
    ASSERT_TRUE(device_sound());
    for (size_t i = 1; i < buffers.size(); i += 2) orvi_free(buffers[i]);
    EXPECT_TRUE(device_sound());
    for (uint32_t index = 0; index < heap_slots; ++index) {
        const heap_check_result result = heap_check_slot(index);
        EXPECT_TRUE(result.sound) << result.message;
    }
}

// Every change to the heaps happens under the task lock, which the checker holds for its whole
// walk: while other processes allocate and release, each check sees a sound device.
TEST_F(HeapCheckTest, HeapCheckSeesASoundDeviceWhileOtherProcessesAllocate) {
    const std::vector<uint32_t> ids{heap1_client, 4, 9, big_client};  // HEAP1 twice, big heap twice
    std::vector<int> pids;
    std::vector<std::string> outputs;
    for (size_t i = 0; i < ids.size(); ++i) {
        outputs.push_back("/tmp/orvi_check_" + device() + "_" + std::to_string(i) + ".out");
        pids.push_back(orvi_test::start_helper(
            "spine_client", {"churn", std::to_string(ids[i]), "3000", std::to_string(i + 1)},
            device(), {{"ORVI_DEBUG", "off"}}, outputs.back()));
        ASSERT_GT(pids.back(), 0);
    }
    const auto any_running = [&] {
        return std::any_of(pids.begin(), pids.end(), orvi_test::helper_running);
    };
    uint32_t checks = 0;
    bool sound = true;
    while (any_running()) {
        if (sound) {
            const heap_check_result result = heap_check_device();
            EXPECT_TRUE(result.sound) << "check " << checks << ": " << result.message;
            sound = result.sound;
            ++checks;
        }
        // Back to back, the checks would keep the lock from the clients most of the time.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    for (size_t i = 0; i < pids.size(); ++i) {
        EXPECT_EQ(orvi_test::wait_helper(pids[i]), 0) << "client " << ids[i] << ": "
                                                      << orvi_test::read_file(outputs[i]);
        std::remove(outputs[i].c_str());
    }
    EXPECT_GT(checks, 1u);
    EXPECT_TRUE(device_sound()) << "with the buffers the clients left behind";
}

TEST_F(HeapCheckTest, HeapCheckChangesNothing) {
    ASSERT_NE(orvi_malloc(buffer_size, heap1_client), 0u);
    ASSERT_NE(orvi_malloc(2 * mib, big_client), 0u);
    const shared_state& s = state();
    const auto image = [&] {
        std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t*>(&s),
                                   reinterpret_cast<const uint8_t*>(&s) + sizeof s);
        for (uint32_t region = 0; region < 2; ++region) {
            const uint8_t* memory = addr_ptr(s.region_table[region].virt);
            bytes.insert(bytes.end(), memory, memory + s.region_table[region].size);
        }
        return bytes;
    };
    const auto check_everything = [] {
        heap_check_device();
        for (uint32_t index = 0; index <= heap_slots; ++index) heap_check_slot(index);
    };

    const std::vector<uint8_t> sound_before = image();
    check_everything();
    EXPECT_TRUE(image() == sound_before) << "a check of a sound device wrote something";

    // A broken chain takes other paths through the checker; they must not write either.
    block_at(slot(slot_big).heap.start_block + spacer_block)->guard = 0;
    const std::vector<uint8_t> broken_before = image();
    check_everything();
    EXPECT_TRUE(image() == broken_before) << "a check of a broken heap wrote something";
}

// --- Single corrupted bytes ----------------------------------------------------------------

// What the checker must make of one corrupted byte.
enum class caught : char {
    at_block = 'B',    // unsound, and the message names the heap and the block
    in_heap = 'H',     // unsound, the message names the heap (the block looks released)
    not_covered = '-'  // no invariant covers the byte (a source line, bytes never written)
};

struct framed_part {
    const char* name;
    bool spacer;      // the spacer block instead of the buffer's block
    uint32_t offset;  // of the part's first byte from its block
    // One letter per byte of the part, from its first byte on (see `caught`).
    const char* bytes;
};

// Block header: size (4), free_flag, last_flag, pad, guard, file_tag (2), line (2); the check
// value covers the header up to the top four bits of file_tag's high byte. A buffer whose
// free_flag is set reads as released: only the heap's used_bytes shows it.
// alloc_header: size (4), id (2), marker (2), 12 bytes never written; the trailer: magic, check.
// The spacer carries no check value, and its id is never written.
const framed_part framed_parts[] = {
    {"buffer_block_header", false, 0, "BBBBHBBBBB--"},
    {"buffer_alloc_header", false, 12, "BBBBBBBB------------"},
    {"buffer_trailer", false, 32 + buffer_size, "BBBBBBBB"},
    {"spacer_block_header", true, 0, "BBBBBBBB----"},
    {"spacer_frame", true, 12, "BBBB--BB------------BBBB"},
};

struct corruption {
    uint32_t part;
    uint32_t byte;
};

std::vector<corruption> every_byte() {
    std::vector<corruption> cases;
    for (uint32_t part = 0; part < std::size(framed_parts); ++part) {
        for (uint32_t byte = 0; framed_parts[part].bytes[byte] != '\0'; ++byte) {
            cases.push_back({part, byte});
        }
    }
    return cases;
}

void PrintTo(const corruption& c, std::ostream* out) {
    *out << framed_parts[c.part].name << " byte " << c.byte;
}

class HeapCheckCorruption : public StartedDevice,
                            public ::testing::WithParamInterface<corruption> {};

TEST_P(HeapCheckCorruption, CatchesTheByteAndNamesHeapAndBlock) {
    const framed_part& part = framed_parts[GetParam().part];
    const caught expected = static_cast<caught>(part.bytes[GetParam().byte]);
    const uint32_t buffer = orvi_malloc(buffer_size, heap1_client);
    ASSERT_NE(buffer, 0u);
    std::memset(addr_ptr(buffer), caller_pattern, buffer_size);
    ASSERT_TRUE(device_sound());

    const uint32_t block = part.spacer ? slot(slot_heap1).heap.start_block : buffer - 32;
    uint8_t* byte = addr_ptr(block + part.offset + GetParam().byte);
    *byte ^= 0xFF;
    const heap_check_result result = heap_check_device();
    *byte ^= 0xFF;

    if (expected == caught::not_covered) {
        EXPECT_TRUE(result.sound) << result.message;
    } else {
        EXPECT_FALSE(result.sound);
        const std::string message = result.message;
        EXPECT_NE(message.find(heap_name(slot_heap1)), std::string::npos) << message;
        if (expected == caught::at_block) {
            EXPECT_NE(message.find("block 0x" + hex(block) + ":"), std::string::npos) << message;
        }
    }
    EXPECT_TRUE(device_sound()) << "restoring the byte must restore a sound device";
}

INSTANTIATE_TEST_SUITE_P(EveryByte, HeapCheckCorruption, ::testing::ValuesIn(every_byte()),
                         [](const ::testing::TestParamInfo<corruption>& info) {
                             return std::string(framed_parts[info.param.part].name) + "_" +
                                    std::to_string(info.param.byte);
                         });

// --- Registry-level faults -----------------------------------------------------------------

struct registry_fault {
    const char* name;
    std::function<void()> inflict;
    const char* message;  // what the first violation must say, in part
};

uint32_t lent_graphics_buffer() { return orvi_malloc(kib, graphics_client); }

const registry_fault registry_faults[] = {
    {"TotalOffByOne", [] { state().id_total[heap1_client] += 1; },
     "client 0: id_total 0x65, but its live buffers hold 0x64"},
    {"HighWaterBelowTotal", [] { state().id_max[heap1_client] = 1; },
     "client 0: id_max 0x1 below id_total 0x64"},
    {"FreeSlotNotZero", [] { slot(7).attr = 1; },
     "slot 7 (heap 0x0): free (size 0) but not all zero"},
    {"GapInSlotRun", [] { slot(7) = slot(slot_imem); }, "slot 7 is in use behind free slot 6"},
    {"OverlappingHeaps",
     [] { ASSERT_EQ(heap_register(slot(slot_heap1).start + 7 * mib, 64 * kib, 1), 0); },
     "slots 0 and 6 overlap"},
    {"EndNotStartPlusSize", [] { slot(slot_small).end += 16; }, "slot 2 (heap 0x237f0000): end"},
    {"WrongOperationSet", [] { slot(slot_graphics).func = heap_func_carve; },
     "operation set 2, but its start and attr select 1"},
    {"SpacerFieldStale", [] { slot(slot_big).spacer += 16; }, "slot's spacer field"},
    {"BlockCountHigh", [] { slot(slot_heap1).heap.block_count += 1; },
     "block_count 4, but the chain holds 3 blocks"},
    {"RoverInsideABlock", [] { slot(slot_heap1).heap.rover += 16; }, "is no block of the chain"},
    {"UsedBytesOff", [] { slot(slot_heap1).heap.used_bytes -= 1; }, "used_bytes"},
    {"MaxUsedBelowUsed", [] { slot(slot_heap1).heap.max_used = 0; }, "max_used 0x0 below"},
    {"BlockAreaShort", [] { slot(slot_small).heap.total_bytes -= 16; },
     "does not end at the heap's end"},
    {"RegionRecordDisagrees", [] { state().plan[plan_graphics].size += kib; },
     "region record base 0x22000000 size 0x900400 attr 0x40, slot says 0x22000000, 0x900000"},
    {"LentToNoClient",
     [] {
         ASSERT_NE(lent_graphics_buffer(), 0u);
         state().plan[plan_graphics].owner_id = client_ids;
     },
     "lends 0x400 bytes to client id 26"},
    {"MaxRequestBelowABlockInUse", [] { slot(slot_heap1).heap.max_request = 1; },
     "max_request 0x1 below a block in use of request 0x3e8"},
    {"LockOperationsNotTheTaskLock", [] { slot(slot_big).heap.lock_fn = mem_lock_none; },
     "slot 3 (heap 0x22d00000): lock operations 0/2, expected the task lock"},
    {"StartBlockMoved", [] { slot(slot_small).heap.start_block += 16; },
     "start_block 0x237f0010, expected 0x237f0000"},
    {"AttrAbove16Bits", [] { slot(slot_small).attr |= 0x10000; }, "attr 0x10020 has bits above"},
    {"SpacerPadOff", [] { block_at(slot(slot_big).heap.start_block)->pad = 14; },
     "spacer block has pad 14, expected 15"},
    {"RawBlockInUse", [] { ASSERT_NE(mem_malloc(&slot(slot_big).heap, 4, "test", 1), 0u); },
     "in use but no live buffer: a block of 0x10 bytes cannot hold a frame"},
    {"NeitherOperationSetNorBlockHeap",
     [] {
         slot(slot_small).heap = mem_heap{};
         slot(slot_small).spacer = 0;
     },
     "neither an operation set nor a block heap"},
    {"LendsMoreThanTheRegion",
     [] {
         region_rec& graphics = state().plan[plan_graphics];
         graphics.used_bytes = graphics.max_used = graphics.max_request = 10 * mib;
         graphics.owner_id = graphics_client;
     },
     "lends 0xa00000 bytes out of 0x900000"},
    {"LentMoreThanEverAsked",
     [] {
         ASSERT_NE(lent_graphics_buffer(), 0u);
         state().plan[plan_graphics].max_request = 0;
     },
     "max_request 0x0 below the 0x400 bytes lent"},
    {"LentMoreThanItsHighWaterMark",
     [] {
         ASSERT_NE(lent_graphics_buffer(), 0u);
         state().plan[plan_graphics].max_used = 0;
     },
     "max_used 0x0 below the 0x400 bytes lent"},
    {"ExclusiveWithBlockHeap", [] { slot(slot_imem).heap.rover = 16; }, "with a block heap record"},
    {"InternalMemoryLentWhileOff",
     [] {
         region_rec& imem = state().plan[plan_imem];
         imem.used_bytes = imem.max_request = 16;
         imem.owner_id = 16;
     },
     "lends 0x10 bytes while switched off"},
};

void PrintTo(const registry_fault& fault, std::ostream* out) { *out << fault.name; }

class HeapCheckRegistryFault : public StartedDevice,
                               public ::testing::WithParamInterface<registry_fault> {};

TEST_P(HeapCheckRegistryFault, IsReportedInWords) {
    ASSERT_NE(orvi_malloc(buffer_size, heap1_client), 0u);
    ASSERT_TRUE(device_sound());
    GetParam().inflict();
    const heap_check_result result = heap_check_device();
    EXPECT_FALSE(result.sound);
    EXPECT_THAT(result.message, ::testing::HasSubstr(GetParam().message));
}

INSTANTIATE_TEST_SUITE_P(Faults, HeapCheckRegistryFault, ::testing::ValuesIn(registry_faults),
                         [](const ::testing::TestParamInfo<registry_fault>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(HeapCheckTest, SlotCheckRejectsASlotBeyondTheRegistry) {
    const heap_check_result result = heap_check_slot(heap_slots);
    EXPECT_FALSE(result.sound);
    EXPECT_STREQ(result.message, "slot 8: no such slot (the registry has 8)");
}

// --- A block heap on plain memory ----------------------------------------------------------

class PlainHeapCheck : public orvi_test::DeviceTest {
protected:
    orvi_test::LowMemory memory{4 * kib};
    mem_heap heap{};
};

TEST_F(PlainHeapCheck, FindsTheFirstFaultOfAChainAndNamesIt) {
    const heap_check_result never = heap_check_block_heap(&heap);
    EXPECT_FALSE(never.sound);
    EXPECT_STREQ(never.message, "block heap 0x0: never initialised (total_bytes 0)");

    // 64 in use, 32 free, 16 in use, the rest free.
    build_heap(heap, memory.address(),
               {{64, true}, {32, false}, {16, true}, {4 * kib - 112, false}});
    ASSERT_TRUE(block_heap_sound(heap));
    const uint32_t first = memory.address();
    const auto at = [first](uint32_t offset) { return block_at(first + offset); };
    const auto block = [first](uint32_t offset) { return "block 0x" + hex(first + offset) + ": "; };

    struct fault {
        std::function<void(mem_heap&)> inflict;
        std::string message;  // behind the heap's name
    };
    const std::vector<fault> faults{
        {[&](mem_heap&) { at(0)->size = 0x41; }, block(0) + "size 0x41 is not a multiple of 16"},
        {[&](mem_heap&) { at(64)->free_flag = 1; }, block(64) + "flags free 0x01"},
        {[&](mem_heap&) { at(96)->last_flag = 0xFF; },
         block(96) + "carries last_flag but ends before"},
        {[&](mem_heap&) { at(96)->pad = 4; },
         block(96) + "pad 4 does not fit a request in a block of 0x10"},
        {[&](mem_heap&) { at(112)->guard = 0; }, block(112) + "guard 0x00, expected 0xaa"},
        {[&](mem_heap&) { at(112)->last_flag = 0; },
         block(112) + "ends the area but lacks last_flag"},
        {[&](mem_heap&) { at(96)->free_flag = 0xFF; },
         "used_bytes 0x38, but the blocks in use hold 0x34 requested bytes"},
        {[&](mem_heap& h) {
             at(0)->free_flag = at(96)->free_flag = 0xFF;
             h.used_bytes = 0;
         },
         "no block in use, yet 4 blocks instead of one"},
        {[](mem_heap& h) { h.start_block += 8; },
         "start_block 0x" + hex(first + 8) + " and total_bytes 0x1000 must be multiples of 16"},
        {[](mem_heap& h) { h.total_bytes = 0xFFFFFFF0; },
         "area 0x" + hex(first) + " + 0xfffffff0 wraps"},
        {[](mem_heap& h) { h.unlock_fn = mem_lock_none; }, "lock operations 1/0 are no pair"},
    };
    std::vector<uint8_t> bytes(addr_ptr(first), addr_ptr(first) + memory.size());
    const mem_heap record = heap;
    for (const fault& f : faults) {
        f.inflict(heap);
        const heap_check_result result = heap_check_block_heap(&heap);
        std::memcpy(addr_ptr(first), bytes.data(), bytes.size());
        heap = record;
        EXPECT_FALSE(result.sound) << f.message;
        EXPECT_THAT(result.message, ::testing::HasSubstr(f.message));
    }
    EXPECT_TRUE(block_heap_sound(heap));
}

}  // namespace
