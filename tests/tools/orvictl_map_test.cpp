// orvictl map: the golden text and documents, the blocks against the device, a broken chain,
// the picture.
#include "tools/orvictl_support.h"

#ifdef ORVICTL_PATH

namespace {

using namespace orvictl_test;
using orvi_test::read_file;

// Runs orvictl map as a separate process and holds its text, JSON and SVG output against golden
// files and against the shared state that this process reads directly. Tests call script_device
// first, because it fills the registry they walk and sets heap1_first_ and heap1_second_. Golden
// comparisons pass --relative and blank out what varies, such as the device name and the library's
// source lines; the block-for-block comparison leaves --relative out because it matches absolute
// addresses. One test damages a block header to see how the walk reports it and goes on.
TEST_F(OrvictlTest, MapMatchesGoldenAndReportsTheHeadersSourceLine) {
    script_device();
    const tool_run run = orvictl({"--system", device(), "map", "--relative"});
    ASSERT_EQ(run.code, 0) << describe(run);
    expect_golden("map.txt", normalised(run.out, device()));
    const tool_run runs = orvictl({"--system", device(), "map", "--relative", "--runs"});
    ASSERT_EQ(runs.code, 0) << describe(runs);
    expect_golden("map-runs.txt", normalised(runs.out, device()));

    // The line the map gives for the block of the first buffer is the one its header holds.
    const block_header* header = block_at(heap1_first_ - buffer_offset);
    // Searched in the raw output, since normalised() would already have replaced the number with
    // LINE. The pattern is tied to the scripted device, whose first buffer's block is listed at
    // offset 0x3e0.
    const std::regex line_of_first("\\n  \\+0x0003e0 .*heap_registry\\.cpp:([0-9]+)\\n");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(run.out, match, line_of_first)) << run.out;
    EXPECT_EQ(std::stoul(match[1]), header->line);
}

// The library's source lines in a JSON map read "LINE", as in the text goldens.
void normalise_source_lines(nlohmann::ordered_json& doc) {
    for (auto& heap : doc["heaps"]) {
        for (auto& block : heap["chain"]) {
            // The null test must come first: on a non-const document, indexing a null source with
            // "file" would turn it into an object and change what is compared with the golden
            // file.
            if (!block["source"].is_null() && block["source"]["file"] == "heap_registry.cpp") {
                block["source"]["line"] = "LINE";
            }
        }
    }
}

TEST_F(OrvictlTest, MapJsonMatchesGoldenBlockByBlockAndByRuns) {
    script_device();
    for (const bool runs : {false, true}) {
        std::vector<std::string> args{"--system", device(), "map", "--json", "--relative"};
        if (runs) args.push_back("--runs");
        const tool_run run = orvictl(args);
        ASSERT_EQ(run.code, 0) << describe(run);
        // ordered_json keeps the keys as printed, so the golden file pins their order too; plain
        // json would sort them.
        nlohmann::ordered_json doc = nlohmann::ordered_json::parse(run.out);
        EXPECT_EQ(doc["schema_version"], 1);
        EXPECT_EQ(doc["device"], device());
        EXPECT_EQ(doc["runs"], runs);
        EXPECT_EQ(doc["host"], ORVICTL_HOST);
        // Overwritten only after the real values were checked above, so one golden file serves
        // every device name and host.
        doc["device"] = "DEVICE";
        doc["host"] = "HOST";
        normalise_source_lines(doc);
        expect_golden(runs ? "map-runs.json" : "map.json", doc.dump(2) + "\n");
    }
}

TEST_F(OrvictlTest, MapJsonAgreesWithTheDeviceBlockForBlock) {
    script_device();
    const tool_run run = orvictl({"--system", device(), "map", "--json"});
    ASSERT_EQ(run.code, 0) << describe(run);
    const nlohmann::json doc = nlohmann::json::parse(run.out);
    size_t general_heaps = 0;
    // The map lists general heaps only, so registry entries of other kinds must not count towards
    // the expected number.
    for (const heap_entry& e : s().registry) general_heaps += is_general(e) ? 1 : 0;
    ASSERT_EQ(doc["heaps"].size(), general_heaps);
    for (const auto& heap : doc["heaps"]) {
        const heap_entry& e = s().registry[heap["slot"].get<uint32_t>()];
        ASSERT_TRUE(is_general(e)) << heap.dump();
        EXPECT_EQ(heap["blocks"], e.heap.block_count) << heap["name"];
        // Follows the chain by its sizes: with a start block at 0x1000 and a size of 0x40, the
        // next block must be at 0x1040.
        uint32_t address = e.heap.start_block;
        for (const auto& block : heap["chain"]) {
            // The chain is whole and in order: each block starts where the one before ended.
            ASSERT_EQ(block["address"]["address"], address) << block.dump();
            EXPECT_EQ(block["offset"], address - e.start);
            EXPECT_EQ(block["size"], block_at(address)->size);
            const alloc_header* live = live_buffer(&e, address + buffer_offset);
            // Checked both ways: a live buffer must be shown as one, and a block without one must
            // not.
            EXPECT_EQ(block["state"] == "buffer", live != nullptr) << block.dump();
            if (live != nullptr) {
                EXPECT_EQ(block["client"], live->id);
                EXPECT_EQ(block["requested"], live->size);
                EXPECT_EQ(block["buffer"]["address"], address + buffer_offset);
            }
            address += block["size"].get<uint32_t>();
        }
        // Catches a chain cut short at its tail, where every listed block would still have
        // matched.
        EXPECT_EQ(address, e.heap.start_block + e.heap.total_bytes) << heap["name"];
    }
    // The script leaves the graphics heap lent to client 3 and the carve-out region to client 2.
    EXPECT_EQ(doc["regions"]["graphics"]["holder"], 3);
    EXPECT_EQ(doc["regions"]["carve_out"]["holder"], 2);
    EXPECT_EQ(doc["regions"]["internal_memory"]["state"], "free");
}


TEST_F(OrvictlTest, MapOfABrokenChainSaysWhereAndFails) {
    script_device();
    const uint32_t block = heap1_second_ - buffer_offset;
    block_at(block)->size = 0;  // the walk cannot go past this header
    // Copied after the damage, so the comparison at the end shows only what the tool itself
    // changed.
    const std::vector<uint8_t> state_before = bytes_of(&s(), sizeof(shared_state));
    const std::vector<uint8_t> heap1_before = bytes_of(addr_ptr(s().heap1_base), s().heap1_size);
    const std::string svg = "/tmp/orvictl_test_" + device() + "_broken.svg";
    const tool_run run = orvictl({"--system", device(), "map", "--svg", svg});
    EXPECT_EQ(run.code, 1) << describe(run);
    EXPECT_NE(run.out.find("chain broken: block 0x" + orvi_test::hex(block) + ": size 0x0 breaks the chain"),
              std::string::npos) << run.out;
    // The heaps behind the broken one are still mapped.
    EXPECT_NE(run.out.find("slot 3  big heap"), std::string::npos) << run.out;
    const tool_run json = orvictl({"--system", device(), "map", "--json"});
    EXPECT_EQ(json.code, 1) << describe(json);
    const nlohmann::json doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc["heaps"][0]["broken"], "block 0x" + orvi_test::hex(block) + ": size 0x0 breaks the chain");
    // A break stays with its own heap; the next one reports null.
    EXPECT_EQ(doc["heaps"][1]["broken"], nullptr);
    EXPECT_EQ(orvictl({"--system", device(), "check"}).code, 1);
    // Looking at a damaged device changes nothing of it.
    EXPECT_TRUE(bytes_of(&s(), sizeof(shared_state)) == state_before);
    EXPECT_TRUE(bytes_of(addr_ptr(s().heap1_base), s().heap1_size) == heap1_before);
    std::remove(svg.c_str());
}

TEST_F(OrvictlTest, SvgIsWellFormedWithOneRectPerBlock) {
    script_device();
    const std::string path = "/tmp/orvictl_test_" + device() + ".svg";
    const tool_run run = orvictl({"--system", device(), "map", "--svg", path});
    ASSERT_EQ(run.code, 0) << describe(run);
    const std::string svg = read_file(path);
    ASSERT_FALSE(svg.empty());
    expect_well_formed_xml(path);
    uint32_t blocks = 0;
    uint32_t client0_buffers = 0;
    for (const heap_entry& e : s().registry) {
        if (!is_general(e)) continue;
        blocks += e.heap.block_count;
        // Steps by the sizes in the headers, so it needs a whole chain: a size of 0 would never
        // advance. The exit code of 0 above stands for that.
        for (uint32_t b = e.heap.start_block; b < e.heap.start_block + e.heap.total_bytes; b += block_at(b)->size) {
            const alloc_header* live = live_buffer(&e, b + buffer_offset);
            if (live != nullptr && live->id == 0) ++client0_buffers;
        }
    }
    // The space after "block" lets the needle match whatever second class follows, so blocks of
    // every state are counted.
    EXPECT_EQ(count_of(svg, "<rect class=\"block "), blocks);
    // The needle names slot 0 while the count above covers every general heap, so client 0's
    // buffers must all lie in slot 0.
    EXPECT_EQ(count_of(svg, "<rect class=\"block buffer\" fill=\"#1f77b4\" data-slot=\"0\" data-client=\"0\""),
              client0_buffers);
    EXPECT_EQ(count_of(svg, "<rect class=\"loan\""), 2u);  // graphics heap and carve-out region
    std::remove(path.c_str());
}


}  // namespace

#endif  // ORVICTL_PATH
