// A client killed before any instruction of the library leaves a device that the next call makes
// sound. For each operation that reshapes the memory plan or switches the internal memory, the
// test first lists the instructions of libwce_orvi.so and libvandrel.so that a client
// (sweep_client_dyn) reaches in it, in the order it first reaches them: under ptrace, with a
// breakpoint on every instruction of both, each taken out once hit. Then, one round per
// instruction on a fresh device, it sets a breakpoint on that instruction alone, lets a client run
// into it and kills it there with SIGKILL. The test process makes the next call: it asks for the
// region again, releases whatever is left lent, and checks the device: sound, every total 0,
// every region free and at rest, HEAP1's heap whole, the 4 MB heap registered, and every region
// served again, without a byte the dead holder left in the internal memory. The sweep over a far
// request or a merging release on HEAP1 releases the buffers its client left there first. Right
// after the next call the shared state block must equal, byte for byte, that of a device on
// which the operation was never made or made in full, followed by the same call (end_state.h
// lists what may differ).
//
// ORVI_KILL_SWEEP_STRIDE=N kills at every N-th instruction only, from the first. The suite runs a
// fixed sample (stride() below); scripts/kill_sweep.sh runs them all.
#include <signal.h>
#include <sys/personality.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/user.h>  // user_regs_struct
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "end_state.h"
#include "heap_manager/heap_check.h"
#include "platform/platform.h"
#include "regions/exclusive_regions.h"
#include "reliability_support.h"

namespace {

using orvi_test::hex;
using reliability::RoundsTest;
using reliability::plan_disagreement;

struct sweep_operation {
    const char* name;
    uint32_t id;    // the client of the region
    uint32_t size;  // what the next call asks for
};

void PrintTo(const sweep_operation& operation, std::ostream* out) { *out << operation.name; }

// As sweep_client_dyn.cpp writes it.
uint32_t pattern_word(uint32_t i) { return 0x5EC00000u ^ (i * 0x9E3779B1u); }

// The instructions of the library and of the remote library, at their addresses in process
// `pid`: objdump's list of each file's .text, moved to where the file is mapped.
std::vector<uintptr_t> library_instructions(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::vector<uintptr_t> instructions;
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string span, perms, offset, dev, inode, path;
        fields >> span >> perms >> offset >> dev >> inode >> path;
        if (std::stoull(offset, nullptr, 16) != 0) continue;
        if (path.find("/libwce_orvi.so") == std::string::npos &&
            path.find("/libvandrel.so") == std::string::npos) {
            continue;
        }
        const uintptr_t base = std::stoull(span.substr(0, span.find('-')), nullptr, 16);
        const std::string command = "objdump -d --no-show-raw-insn -j .text '" + path + "'";
        FILE* listing = popen(command.c_str(), "r");
        if (listing == nullptr) continue;
        char text[512];
        while (std::fgets(text, sizeof text, listing) != nullptr) {
            char* end = nullptr;
            const unsigned long long address = std::strtoull(text, &end, 16);
            if (end != text && end[0] == ':' && end[1] == '\t') instructions.push_back(base + address);
        }
        pclose(listing);
    }
    return instructions;
}

// The breakpoints are x86's int3; the program counter is read and set through the registers.
#if defined(__x86_64__) && !defined(ORVI_TEST_EMULATOR)
constexpr bool tracing_supported = true;

uintptr_t program_counter(pid_t pid) {
    user_regs_struct regs{};
    return ptrace(PTRACE_GETREGS, pid, nullptr, &regs) == 0 ? regs.rip : 0;
}

bool set_program_counter(pid_t pid, uintptr_t address) {
    user_regs_struct regs{};
    if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) return false;
    regs.rip = address;
    return ptrace(PTRACE_SETREGS, pid, nullptr, &regs) == 0;
}
#else
constexpr bool tracing_supported = false;
uintptr_t program_counter(pid_t) { return 0; }
bool set_program_counter(pid_t, uintptr_t) { return false; }
#endif

struct traced_run {
    std::vector<uintptr_t> reached;  // instructions of the libraries, in the order first reached
    bool killed = false;             // killed before the instruction asked for
    bool finished = false;           // it reached its second stop (the operation is over)
    std::string problem;
};

// Starts the client for `operation` on the current device and lets it make the operation. With
// a target, kills it right before it first executes that instruction; otherwise notes every
// instruction of the libraries the first time it is reached (a breakpoint on each, taken out
// once hit), until the operation is over.
traced_run trace_client(const std::string& operation, bool fill, uintptr_t target) {
    traced_run run;
    const std::string helper = std::string(ORVI_TEST_HELPER_DIR) + "/sweep_client_dyn";
    const pid_t pid = fork();
    if (pid == 0) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        // The libraries at the same addresses in every round.
        personality(ADDR_NO_RANDOMIZE);
        // Nobody reads the client's debug output: it would only lengthen the operation.
        unsetenv("ORVI_DEBUG");
        execl(helper.c_str(), helper.c_str(), operation.c_str(), fill ? "fill" : "", nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);  // stopped at its exec
    if (!WIFSTOPPED(status)) {
        run.problem = "the client did not start";
        return run;
    }
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_EXITKILL);
    ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    waitpid(pid, &status, 0);
    const auto end = [&](const std::string& problem) {
        if (run.problem.empty()) run.problem = problem;
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return run;
    };
    if (!WIFSTOPPED(status) || WSTOPSIG(status) != SIGSTOP) {
        return end("the client did not get ready (status " + std::to_string(status) + ")");
    }
    const int memory = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDWR);
    if (memory < 0) return end("cannot open the client's memory");
    std::map<uintptr_t, uint8_t> breakpoints;  // address: the byte the breakpoint replaced
    const std::vector<uintptr_t> all = target != 0 ? std::vector<uintptr_t>{target}
                                                    : library_instructions(pid);
    constexpr uint8_t int3 = 0xCC;
    for (const uintptr_t address : all) {
        uint8_t original = 0;
        if (pread(memory, &original, 1, static_cast<off_t>(address)) != 1 ||
            pwrite(memory, &int3, 1, static_cast<off_t>(address)) != 1) {
            close(memory);
            return end("cannot set a breakpoint");
        }
        breakpoints[address] = original;
    }
    if (breakpoints.empty()) run.problem = "no library code in the client";
    int deliver = 0;
    while (run.problem.empty()) {
        ptrace(PTRACE_CONT, pid, nullptr, deliver);
        deliver = 0;
        waitpid(pid, &status, 0);
        if (!WIFSTOPPED(status)) {
            run.problem = "the client ended in the operation (status " + std::to_string(status) + ")";
            break;
        }
        const int signal = WSTOPSIG(status);
        if (signal == SIGSTOP) {
            run.finished = true;
            break;
        }
        const uintptr_t hit = program_counter(pid) - 1;
        const auto point = breakpoints.find(hit);
        if (signal != SIGTRAP || point == breakpoints.end()) {
            deliver = signal;
            continue;
        }
        if (hit == target) {
            run.killed = true;
            break;
        }
        run.reached.push_back(hit);
        if (pwrite(memory, &point->second, 1, static_cast<off_t>(hit)) != 1 ||
            !set_program_counter(pid, hit)) {
            run.problem = "cannot step over a breakpoint";
        }
        breakpoints.erase(point);
    }
    close(memory);
    return end("");
}

// Without ORVI_KILL_SWEEP_STRIDE: every other instruction (each window of broken rounds the sweep
// found in older builds was three or more in a row), or fewer where the sanitizers' checks make
// the operation several times as long, at most about `sample_rounds` rounds. A sanitizer build
// runs the same code paths with its checks and takes a smaller sample: its rounds cost several
// times as much, and the release build's sample is the one that covers the instructions.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t sample_rounds = 200;
#else
constexpr size_t sample_rounds = 800;
#endif

size_t stride(size_t instructions) {
    const char* text = std::getenv("ORVI_KILL_SWEEP_STRIDE");
    const long value = text != nullptr ? std::atol(text) : 0;
    if (value > 0) return static_cast<size_t>(value);
    return std::max<size_t>(2, (instructions + sample_rounds - 1) / sample_rounds);
}

const char* const repair_lines[] = {
    "[ORVI_DEBUG] HEAP repair graphics heap growth undone",
    "[ORVI_DEBUG] HEAP repair graphics heap shrunk back, its release finished",
    "[ORVI_DEBUG] HEAP repair carve-out activation undone",
    "[ORVI_DEBUG] HEAP repair carve-out release finished",
};

size_t count_of(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

class KillSweepTest : public RoundsTest, public ::testing::WithParamInterface<sweep_operation> {
protected:
    void SetUp() override {
        RoundsTest::SetUp();
        if (!tracing_supported) {
            GTEST_SKIP() << "the sweep traces the client with ptrace on x86-64 hosts only";
        }
        // The next calls switch the internal memory from this process too.
        setenv("ORVI_LIBPATH", ORVI_LIBRARY_DIR, 1);
        host::reload_environment();
    }

    void TearDown() override {
        unsetenv("ORVI_LIBPATH");
        RoundsTest::TearDown();
    }

    bool imem() const { return GetParam().id == imem_client_id; }
    bool fill() const { return imem() && host::internal_memory_mappable; }

    // Whether the bank still holds a word the dead holder wrote, while this process holds it.
    bool bank_holds_the_pattern() const {
        if (!fill()) return false;
        const auto* words = reinterpret_cast<const volatile uint32_t*>(uintptr_t{imem_base});
        for (uint32_t i = 0; i < imem_size / 4; ++i) {
            if (words[i] == pattern_word(i)) return true;
        }
        return false;
    }

    // The device once no region is lent: what every round must come back to.
    std::string at_rest() const {
        const shared_state& s = state();
        std::string found;
        const heap_check_result check = heap_check_device();
        if (!check.sound) found += std::string("unsound: ") + check.message + "; ";
        for (uint32_t id = 0; id < client_ids; ++id) {
            if (s.id_total[id] != 0) found += "client " + std::to_string(id) + " holds 0x" + hex(s.id_total[id]) + "; ";
        }
        for (const plan_index region : {plan_graphics, plan_carve, plan_imem}) {
            if (s.plan[region].used_bytes != 0) found += "region " + std::to_string(region) + " lent; ";
        }
        if (s.imem.imem_enabled != imem_off) found += "internal memory not off; ";
        if (s.registry[0].size != s.heap1_size || s.plan[plan_heap1].size != s.heap1_size) {
            found += "HEAP1's heap 0x" + hex(s.registry[0].size) + "; ";
        }
        bool heap_4mb = false;
        for (const heap_entry& entry : s.registry) {
            heap_4mb = heap_4mb || (entry.size == heap_4mb_size &&
                                    entry.start == s.plan[plan_4mb].base && is_general(entry));
        }
        if (!heap_4mb) found += "no 4 MB heap; ";
        if (s.plan[plan_graphics].size != graphics_base_size) found += "graphics heap not at its base size; ";
        if (!plan_disagreement().empty()) found += plan_disagreement();
        return found;
    }

    void release_leftovers() {
        const shared_state& s = state();
        for (const plan_index region : {plan_graphics, plan_carve, plan_imem}) {
            if (s.plan[region].used_bytes != 0) orvi_free(s.plan[region].base);
        }
        if (GetParam().id == 0) release_general_buffers();
    }

    // Every buffer the dead holder left in the general heaps (all but their spacers).
    void release_general_buffers() {
        for (const heap_entry& entry : state().registry) {
            if (entry.size == 0 || !is_general(entry)) continue;
            const mem_heap& heap = entry.heap;
            const uint32_t end = heap.start_block + heap.total_bytes;
            for (uint32_t block = heap.start_block; block < end;) {
                const block_header* header = block_at(block);
                const uint32_t size = header->size;
                if (size == 0) break;
                if (header->free_flag == 0 && block + block_header_bytes != entry.spacer) {
                    orvi_free(block + buffer_offset);
                }
                block += size;
            }
        }
    }

    // The images of a device on which the operation was never made or made in full, taken
    // after each of the next calls a round makes: a release of address 0, which takes the task
    // lock (and so repairs after a dead holder) and changes nothing else but a counter, then the
    // request for the region.
    struct references {
        end_state::image after_null_release;
        end_state::image after_request;
    };

    // On a fresh device, the client killed before the operation (`made_in_full` false) or once
    // it was over.
    references reference(bool made_in_full) {
        next_round();
        const std::string helper = std::string(ORVI_TEST_HELPER_DIR) + "/sweep_client_dyn";
        EXPECT_TRUE(end_state::run_client(helper, GetParam().name, fill() ? "fill" : "", made_in_full));
        references images;
        orvi_free(0);
        images.after_null_release = end_state::copy_of(state());
        const uint32_t served = orvi_malloc(GetParam().size, GetParam().id);
        images.after_request = end_state::copy_of(state());
        if (served != 0) orvi_free(served);
        return images;
    }

    // A request for the carve-out first activates the region (a reshaping of its own) and then
    // lends it. Killed in between, the activation is whole and nothing is lent: the device is at
    // rest as after a request that the activated region refused, and the next request for it
    // lends it as on a device where the operation was never made. The device with the
    // activation alone, after a release of address 0.
    end_state::image activated_only() {
        next_round();
        zik_task_lock();
        EXPECT_EQ(carve_prepare(), 0);
        zik_task_free();
        orvi_free(0);
        return end_state::copy_of(state());
    }

    references never_made_;
    references made_in_full_;
    end_state::image activated_;

    // One round: the client killed before it first executes `target`; empty when the device came
    // back, "not reached" when the client did not take that way this time.
    std::string round(uintptr_t target) {
        const sweep_operation& op = GetParam();
        next_round();
        take_debug_output();
        const traced_run run = trace_client(op.name, fill(), target);
        if (!run.problem.empty()) return run.problem;
        if (!run.killed) return "not reached";
        const uint32_t reshaping = state().reshape.kind;
        std::string found;

        // The next call asks for the region again; a loan it gets must not show the old bytes.
        // The internal memory's switch left half made is taken over by the next request for it,
        // not by the repair at the lock: its device is compared after that request only.
        orvi_free(0);
        if (!imem()) {
            std::vector<end_state::reference> references{
                {"never made", never_made_.after_null_release.get()},
                {"made in full", made_in_full_.after_null_release.get()}};
            if (activated_ != nullptr) references.push_back({"activated, nothing lent", activated_.get()});
            found += end_state::difference(state(), references);
        }
        const uint32_t served = orvi_malloc(op.size, op.id);
        found += end_state::difference(state(), {{"never made", never_made_.after_request.get()},
                                                 {"made in full", made_in_full_.after_request.get()}});
        const std::string log = take_debug_output();
        if (reshaping != reshape_none) {
            size_t lines = 0;
            for (const char* line : repair_lines) lines += count_of(log, line);
            if (lines != 1) found += "repair lines for the reshaping: " + std::to_string(lines) + "; ";
        }
        const heap_check_result check = heap_check_device();
        if (!check.sound) found += std::string("after the next call: ") + check.message + "; ";
        if (served != 0 && bank_holds_the_pattern()) found += "the next holder reads the dead one's bytes; ";
        if (served != 0) orvi_free(served);
        release_leftovers();
        found += at_rest();

        // Every region serves again, the internal memory without the dead holder's bytes.
        const uint32_t graphics = orvi_malloc(0xB00000, 3);
        const uint32_t carve = orvi_malloc(0x100000, 2);
        const uint32_t internal = orvi_malloc(0x20000, 16);
        if (graphics == 0 || carve == 0 || internal == 0) found += "a region is refused afterwards; ";
        if (internal != 0 && bank_holds_the_pattern()) found += "the bank still holds the dead one's bytes; ";
        for (const uint32_t buffer : {graphics, carve, internal}) orvi_free(buffer);
        const std::string rest = at_rest();
        if (!rest.empty()) found += "after a round of use: " + rest;
        if (!found.empty()) found += "\n" + log;
        return found;
    }
};

TEST_P(KillSweepTest, EveryInstructionOfTheOperation) {
    never_made_ = reference(false);
    made_in_full_ = reference(true);
    if (std::string(GetParam().name) == "carve_take") activated_ = activated_only();
    next_round();
    const traced_run counted = trace_client(GetParam().name, fill(), 0);
    ASSERT_TRUE(counted.problem.empty()) << counted.problem;
    ASSERT_TRUE(counted.finished);
    const std::vector<uintptr_t>& reached = counted.reached;
    ASSERT_GT(reached.size(), 100u);
    const size_t step = stride(reached.size());
    uint32_t rounds = 0;
    uint32_t missed = 0;
    uint32_t broken = 0;
    for (size_t index = 0; index < reached.size(); index += step) {
        ++rounds;
        const std::string found = round(reached[index]);
        if (found.empty()) continue;
        if (found == "not reached") {
            ++missed;
            continue;
        }
        ++broken;
        ADD_FAILURE() << GetParam().name << ": killed before instruction " << index + 1 << " of "
                      << reached.size() << " (0x" << std::hex << reached[index] << std::dec
                      << "): " << found;
        if (broken == 5) break;
    }
    std::printf("%s: %zu instructions, %u rounds, %u not reached again, %u broken\n",
                GetParam().name, reached.size(), rounds, missed, broken);
    // A way the client takes only now and then (a lock it finds taken) may be missed; the
    // operation's own way may not.
    EXPECT_LT(missed, rounds / 20 + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, KillSweepTest,
    ::testing::Values(sweep_operation{"graphics_grow", 3, 0xB00000},
                      sweep_operation{"graphics_shrink", 3, 0xB00000},
                      sweep_operation{"carve_take", 2, 0x100000},
                      sweep_operation{"carve_give_back", 2, 0x100000},
                      sweep_operation{"imem_take", imem_client_id, 0x20000},
                      sweep_operation{"imem_give_back", imem_client_id, 0x20000},
                      // A request that goes on through the next-fit index, and a release that
                      // merges: both update it.
                      sweep_operation{"heap_far_request", 0, 1500},
                      sweep_operation{"heap_merging_release", 0, 1500}),
    [](const ::testing::TestParamInfo<sweep_operation>& info) { return std::string(info.param.name); });

}  // namespace
