// Shared by the reliability tests: a fresh device for every round of a test, running the helper
// and orvictl, the memory plan as it must stand between operations, buffers that must come
// through a round unchanged, and the tables of docs/reliability.md that the tests keep in step.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "address.h"
#include "heap_manager/heap_check.h"
#include "platform/host.h"
#include "regions/exclusive_regions.h"
#include "support/device.h"
#include "wce_orvi.h"

namespace reliability {

inline constexpr const char* client = "reliability_client";
inline constexpr const char* recovery_line = "[ORVI_DEBUG] task lock recovered from a dead holder";

inline std::string scratch_path(const std::string& device, const std::string& what) {
    const std::string path = "/tmp/orvi_rel_" + device + "_" + what;
    std::remove(path.c_str());
    return path;
}

// Every round on a device of its own, so that what one round leaves behind never meets the next.
class RoundsTest : public orvi_test::DeviceTest {
protected:
    void TearDown() override {
        for (const std::string& name : rounds_) host::power_cycle(name);
        for (const std::string& path : scratch_) std::remove(path.c_str());
        DeviceTest::TearDown();
    }

    // A file of the round on `device`, removed when the test ends.
    std::string scratch(const std::string& device, const std::string& what) {
        scratch_.push_back(scratch_path(device, what));
        return scratch_.back();
    }

    // Attaches to a fresh, started device and returns its name.
    std::string next_round() {
        rounds_.push_back(orvi_test::unique_device_name("r"));
        EXPECT_TRUE(host::attach(rounds_.back()));
        EXPECT_EQ(orvi_boot_init(), 1u);
        return rounds_.back();
    }

private:
    std::vector<std::string> rounds_;
    std::vector<std::string> scratch_;
};


// Polls `done` for at most `seconds`; true once it holds.
template <typename Condition>
bool wait_for(Condition done, double seconds = 20) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Milliseconds of the system clock a little ahead, when every process started now is running.
inline long long shortly() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count() +
           400;
}

inline void sleep_until_start(long long start) {
    std::this_thread::sleep_until(
        std::chrono::system_clock::time_point{std::chrono::milliseconds(start)});
}

// The values of the lines of `output` that begin with `key` and a blank.
inline std::vector<std::string> lines_after(const std::string& output, const std::string& key) {
    std::vector<std::string> found;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + " ", 0) == 0) found.push_back(line.substr(key.size() + 1));
    }
    return found;
}

#if defined(ORVICTL_PATH)
inline constexpr bool orvictl_built = true;
#else
inline constexpr bool orvictl_built = false;
#define ORVICTL_PATH ""
#endif

// `orvictl --system DEVICE check`: its output, and whether it found the device sound.
struct tool_check {
    bool sound = false;
    std::string output;
};

// `orvictl --system DEVICE ARGUMENTS...`: its output (standard error too), and whether it exited 0.
inline tool_check orvictl_run(const std::string& device, const std::vector<std::string>& arguments) {
    std::vector<std::string> words = {"--system", device};
    words.insert(words.end(), arguments.begin(), arguments.end());
    const orvi_test::ProcessResult run = orvi_test::run_program(ORVICTL_PATH, words);
    return {run.exit_code == 0, run.output};
}

inline tool_check orvictl_check(const std::string& device) { return orvictl_run(device, {"check"}); }

// Buffers that a round must leave as they were: filled with a pattern of their own.
struct kept_buffer {
    uint32_t address;
    uint32_t size;
    uint8_t pattern;
};

inline kept_buffer keep(uint32_t size, uint32_t id, uint8_t pattern) {
    const uint32_t address = orvi_malloc(size, id);
    EXPECT_NE(address, 0u) << "size " << size << " id " << id;
    if (address != 0) std::memset(addr_ptr(address), pattern, size);
    return {address, size, pattern};
}

// Other clients' buffers in HEAP1, the big heap and the small heap, with a hole among them.
inline std::vector<kept_buffer> keep_others(uint32_t round) {
    std::vector<kept_buffer> kept{keep(1000 + 300 * round, 1, 0x11)};
    const uint32_t hole = orvi_malloc(2000, 1);
    kept.push_back(keep(3000, 1, 0x12));
    kept.push_back(keep(6000 + round, 9, 0x99));
    kept.push_back(keep(100, 10, 0xA0));
    orvi_free(hole);
    return kept;
}

// The first byte of `buffer` that lost its pattern, or -1.
inline long damaged_at(const kept_buffer& buffer) {
    const uint8_t* bytes = addr_ptr(buffer.address);
    for (uint32_t i = 0; i < buffer.size; ++i) {
        if (bytes[i] != buffer.pattern) return i;
    }
    return -1;
}

// Where the memory plan stands against the registry, in words; empty when it is as it must be
// between operations: graphics heap at 9 MB with the 4 MB heap registered, or at 13 MB lending
// more than 9 MB without it; carve-out registered with HEAP1's heap 2 MB shorter, or neither.
inline std::string plan_disagreement() {
    const shared_state& s = state();
    const auto registered = [&](uint32_t start, uint32_t func) {
        for (const heap_entry& entry : s.registry) {
            if (entry.size != 0 && entry.start == start && entry.func == func) return &entry;
        }
        return static_cast<const heap_entry*>(nullptr);
    };
    std::string found;
    const region_rec& graphics = s.plan[plan_graphics];
    const heap_entry* neighbour = registered(s.plan[plan_4mb].base, heap_func_none);
    const heap_entry* graphics_slot = registered(graphics.base, heap_func_graphics);
    const bool base_form = graphics.size == graphics_base_size && neighbour != nullptr &&
                           s.plan[plan_4mb].size == heap_4mb_size &&
                           graphics.used_bytes <= graphics_base_size;
    const bool grown_form = graphics.size == graphics_max_size && neighbour == nullptr &&
                            s.plan[plan_4mb].size == 0 && graphics.used_bytes > graphics_base_size;
    if (graphics_slot == nullptr || graphics_slot->size != graphics.size ||
        !(base_form || grown_form)) {
        found += "graphics heap and 4 MB heap disagree; ";
    }
    const region_rec& carve = s.plan[plan_carve];
    const heap_entry* carve_slot = registered(carve.base, heap_func_carve);
    const heap_entry* heap1 = registered(s.plan[plan_heap1].base, heap_func_none);
    const uint32_t heap1_size = carve_slot != nullptr ? s.heap1_size - carve_size : s.heap1_size;
    if (heap1 == nullptr || heap1->size != heap1_size || s.plan[plan_heap1].size != heap1_size ||
        carve.size != (carve_slot != nullptr ? carve_size : 0u) ||
        (carve_slot == nullptr && carve.used_bytes != 0)) {
        found += "carve-out region and HEAP1's heap disagree; ";
    }
    return found;
}

// docs/reliability.md holds tables that the tests write from what they found: the text between
// "<!-- NAME:begin -->" and "<!-- NAME:end -->" must be `generated`. With ORVI_UPDATE_DOCS=1 the
// test writes it there instead.
inline void expect_docs_block(const std::string& name, const std::string& generated) {
    const std::string path = std::string(ORVI_SOURCE_DIR) + "/docs/reliability.md";
    const std::string begin = "<!-- " + name + ":begin -->\n";
    const std::string end = "<!-- " + name + ":end -->";
    std::string text = orvi_test::read_file(path);
    const size_t from = text.find(begin);
    const size_t to = text.find(end);
    ASSERT_NE(from, std::string::npos) << path << " lacks " << begin;
    ASSERT_NE(to, std::string::npos) << path << " lacks " << end;
    const size_t inner = from + begin.size();
    const char* update = std::getenv("ORVI_UPDATE_DOCS");
    if (update != nullptr && std::string(update) == "1") {
        text.replace(inner, to - inner, generated);
        std::ofstream(path, std::ios::binary) << text;
        return;
    }
    EXPECT_EQ(text.substr(inner, to - inner), generated)
        << "docs/reliability.md is out of step with the test: rerun it with ORVI_UPDATE_DOCS=1";
}

}  // namespace reliability
