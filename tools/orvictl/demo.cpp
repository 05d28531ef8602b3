// demo: the library at work on a simulated device of its own, across real processes. Each
// client is orvictl itself, started afresh in its hidden client mode, so that every process loads
// the library on its own and meets the others only through the device.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "address.h"
#include "commands.h"
#include "reading.h"
#include "heap_manager/heap_check.h"
#include "heap_manager/heap_registry.h"
#include "platform/host.h"
#include "text.h"
#include "tool_host.h"
#include "wce_orvi.h"

namespace orvictl {

namespace {

// ---- Client mode -------------------------------------------------------------------------------
//
// A client runs the actions given on its command line, in order, each a word with its arguments
// joined by ':'. It prints what it did for people, and results for the demo on lines that start
// with '@'.
//   boot                   orvi_boot_init
//   alloc:ID:SIZE          a buffer, filled with a pattern derived from its address
//   verify:ADDRESS:SIZE    the pattern is still there
//   free:ADDRESS           orvi_free
//   churn:ID:COUNT:SIZE    COUNT buffers of 1 to 4 times SIZE, then every third one released
//   report                 orvi_malloc(0, 99)

uint32_t pattern_word(uint32_t address, uint32_t index) {
    // Each word depends on its own address, so another process can recompute it from the address
    // alone. The multiplier is odd, so modulo 2^32 different addresses give different words, and
    // data shifted to another place does not pass. Word 1 of a buffer at 0x1000 uses 0x1004.
    return (address + 4 * index) * 0x9E3779B1u ^ 0xC0FFEE00u;
}

void fill(uint32_t address, uint32_t size) {
    uint32_t* words = addr_ptr<uint32_t>(address);
    // Only whole words are written: for 0x2003 bytes that is 0x800 words, and the last 3 bytes
    // stay as they were. intact rounds the same way, so it never judges bytes that were not
    // filled.
    for (uint32_t i = 0; i < size / 4; ++i) words[i] = pattern_word(address, i);
}

bool intact(uint32_t address, uint32_t size) {
    const uint32_t* words = addr_ptr<const uint32_t>(address);
    for (uint32_t i = 0; i < size / 4; ++i) {
        if (words[i] != pattern_word(address, i)) return false;
    }
    return true;
}

// Whether this process can write the buffer at `address`: HEAP1 and HEAP2 always; the internal
// memory once switched on, except under AddressSanitizer, whose shadow memory covers
// 0x80000000 on 64-bit hosts so that the host leaves it unmapped there.
bool touchable(uint32_t address) {
    for (uint32_t bank = 0; bank < 2; ++bank) {
        // One comparison tests both ends, because the subtraction wraps for addresses below the
        // bank. With a bank at 0x1000 of size 0x100, 0x1010 gives 0x10 and passes, while 0x0FFF
        // wraps to a huge value and fails.
        if (address - host::memory_banks[bank].system_virt < host::memory_banks[bank].size) return true;
    }
    return host::internal_memory_mappable &&
           address - host::internal_memory_address < host::internal_memory_size;
}

// Splits both the client actions and a client's output. An empty text gives no parts, a doubled
// separator gives an empty part, and a trailing separator adds none: "free:" yields just "free",
// which then fails the word count of its action.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream stream(text);
    while (std::getline(stream, part, separator)) parts.push_back(part);
    return parts;
}

// Runs one action and returns whether it succeeded. An unknown verb or a wrong number of words
// throws instead, and the same word count keeps number() within range.
bool client_action(const std::string& action) {
    const std::vector<std::string> words = split(action, ':');
    // An empty action has no words, so the verb falls back to the action itself and ends in the
    // throw at the bottom.
    const std::string& verb = words.empty() ? action : words[0];
    auto number = [&](size_t index) { return number_argument(words.at(index), verb.c_str()); };
    if (verb == "boot" && words.size() == 1) {
        const uint32_t started = orvi_boot_init();
        std::printf("orvi_boot_init() = %u%s\n", started,
                    started != 0 ? "" : ": start-up failed");
        return started != 0;
    }
    if (verb == "alloc" && words.size() == 3) {
        const uint32_t id = number(1);
        const uint32_t size = number(2);
        const uint32_t address = orvi_malloc(size, id);
        if (address == 0) {
            std::printf("client %-2u asks for %s bytes: refused\n", id, hex(size).c_str());
            std::printf("@refused\n");
            return true;  // whether a refusal is a failure is the demo's call
        }
        // Tested before writing, since filling a buffer that this process has not mapped would
        // crash the client. The address is still reported to the demo in that case.
        const bool filled = touchable(address);
        if (filled) fill(address, size);
        std::printf("client %-2u asks for %s bytes: 0x%08x%s\n", id, hex(size).c_str(), address,
                    filled ? ", filled with a pattern" : " (not touched: this build does not map it)");
        std::printf("@address=0x%x\n", address);
        return true;
    }
    if (verb == "verify" && words.size() == 3) {
        const uint32_t address = number(1);
        const uint32_t size = number(2);
        // Reads through this process's own mapping with no touchable test, so it is meant for
        // buffers that an alloc action has filled. The size must not exceed the filled one.
        const bool good = intact(address, size);
        std::printf("reads %s bytes at 0x%08x: %s\n", hex(size).c_str(), address,
                    good ? "the pattern another process wrote is intact" : "the pattern is DAMAGED");
        return good;
    }
    if (verb == "free" && words.size() == 2) {
        const uint32_t address = number(1);
        orvi_free(address);
        std::printf("releases 0x%08x\n", address);
        return true;
    }
    if (verb == "churn" && words.size() == 4) {
        const uint32_t id = number(1);
        const uint32_t count = number(2);
        const uint32_t size = number(3);
        std::vector<uint32_t> held;
        for (uint32_t i = 0; i < count; ++i) {
            // The sizes cycle through 1, 2, 3 and 4 times SIZE. With 0x2000 they are 0x2000,
            // 0x4000, 0x6000 and 0x8000, then 0x2000 again.
            const uint32_t bytes = size * (1 + i % 4);
            const uint32_t address = orvi_malloc(bytes, id);
            if (address == 0) {
                std::printf("client %u: allocation %u of %s bytes refused\n", id, i, hex(bytes).c_str());
                // The buffers obtained before the refusal stay allocated on the device.
                return false;
            }
            // Filled without asking touchable, so churn suits only client ids whose buffers lie in
            // HEAP1 or HEAP2.
            fill(address, bytes);
            held.push_back(address);
            // Give the other workers a chance to interleave their blocks with ours.
            std::this_thread::yield();
        }
        uint32_t released = 0;
        // Starts with the first buffer: of 12, numbers 0, 3, 6 and 9 are released and 8 are kept.
        // This leaves holes between live blocks for the later map and check to show.
        for (uint32_t i = 0; i < held.size(); i += 3) {
            orvi_free(held[i]);
            released += 1;
        }
        std::printf("client %u: %u buffers of 1 to 4 x %s bytes, released every third (%u), keeps %zu\n",
                    id, count, hex(size).c_str(), released, held.size() - released);
        return true;
    }
    if (verb == "report" && words.size() == 1) {
        // Size 0 with this id asks for the report and not for memory, so the return value is not
        // treated as a refusal.
        orvi_malloc(0, report_id);
        std::printf("orvi_malloc(0, 99): the per-client report went to the debug output\n");
        return true;
    }
    throw tool_error(exit_usage, "unknown client action: " + action);
}

// ---- The demo's side -------------------------------------------------------------------------

std::string self_path() {
    const std::string path = tool_host::program_path();
    if (path.empty()) throw tool_error(exit_refused, "cannot find this program's file");
    return path;
}

tool_host::child_process start_client(const std::string& program, const std::vector<std::string>& actions) {
    // The first argument is the program name as the child sees it, and the second selects the
    // hidden client mode. The actions follow in the order given.
    std::vector<std::string> arguments{"orvictl", "__client"};
    arguments.insert(arguments.end(), actions.begin(), actions.end());
    tool_host::child_process child;
    std::string why;
    if (!tool_host::start_child(program, arguments, &child, &why)) throw tool_error(exit_refused, why);
    return child;
}

// What one finished client left behind. `addresses` has one entry per alloc action that ran, with
// 0 for a refusal, so an index names the same action whether or not it was granted.
struct client_result {
    int pid = -1;
    int status = -1;
    std::vector<std::string> lines;    // for people
    std::vector<uint32_t> addresses;   // @address= results, in order
    uint32_t refused = 0;
};

client_result finish_client(tool_host::child_process run) {
    client_result result;
    result.pid = run.id;
    // Output is read before the exit is awaited. The other way round, a child blocked on writing
    // more output than is taken from it would never exit, and both sides would wait for ever.
    const std::string text = tool_host::read_child_output(&run);
    result.status = tool_host::wait_child(&run);
    for (const std::string& line : split(text, '\n')) {
        if (line.rfind("@address=", 0) == 0) {
            // The prefix "@address=" is 9 characters long. A number that cannot be parsed becomes
            // 0 and is then treated like a refusal.
            result.addresses.push_back(parse_number(line.substr(9)).value_or(0));
        } else if (line == "@refused") {
            result.refused += 1;
            result.addresses.push_back(0);
        } else if (!line.empty()) {
            result.lines.push_back(line);
        }
    }
    return result;
}

// Shows the debug lines written since the last call.
class debug_log {
public:
    explicit debug_log(std::string path) : path_(std::move(path)) {}
    const std::string& path() const { return path_; }

    // Prints at most `most` new lines, but moves the offset past all of them, so the rest are only
    // counted and do not turn up in the next call. It is called after a step's clients have
    // exited, when they no longer add to the log.
    void show(size_t most = 16) {
        std::ifstream file(path_, std::ios::binary);
        file.seekg(static_cast<std::streamoff>(offset_));
        std::string line;
        std::vector<std::string> lines;
        while (std::getline(file, line)) {
            // The file is opened in binary so that offsets are plain byte positions, which leaves
            // any carriage return for this line to strip.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
        }
        // Reading to the end leaves the stream in a failed state, in which tellg would return -1.
        file.clear();
        file.seekg(0, std::ios::end);
        // If the log does not exist, tellg gives -1 and the offset becomes 0, so a log created
        // later is read from its start.
        offset_ = static_cast<size_t>(std::max<std::streamoff>(file.tellg(), 0));
        if (lines.empty()) return;
        std::printf("   debug output:\n");
        for (size_t i = 0; i < lines.size() && i < most; ++i) std::printf("     | %s\n", lines[i].c_str());
        if (lines.size() > most) {
            std::printf("     | ... %zu more lines in %s\n", lines.size() - most, path_.c_str());
        }
    }

private:
    std::string path_;
    size_t offset_ = 0;
};

void heading(int number, const std::string& text) { std::printf("\n%d. %s\n", number, text.c_str()); }

void show(const client_result& result) {
    for (const std::string& line : result.lines) std::printf("   [pid %d] %s\n", result.pid, line.c_str());
}

// Runs one client from start to exit and throws if it failed. Its lines are shown first, so the
// reason for a failure is visible. For clients that should overlap, use start_client and
// finish_client separately, as the workers do.
client_result run_client_process(const std::string& program, const std::vector<std::string>& actions) {
    client_result result = finish_client(start_client(program, actions));
    show(result);
    if (result.status != 0) {
        throw tool_error(exit_refused, strf("client process %d failed (exit %d)", result.pid, result.status));
    }
    return result;
}

// `index` counts alloc actions from 0, not all actions. A missing entry, from a client that never
// got that far, counts as refused.
uint32_t need(const client_result& result, size_t index, const char* what) {
    if (index >= result.addresses.size() || result.addresses[index] == 0) {
        throw tool_error(exit_refused, strf("the library refused %s", what));
    }
    return result.addresses[index];
}

std::string absolute(const std::string& path) {
    // Passing an error code avoids an exception. On failure the path is used as it was given.
    std::error_code error;
    const std::filesystem::path whole = std::filesystem::absolute(path, error);
    return error ? path : whole.string();
}

}  // namespace

int run_client(const std::vector<std::string>& arguments) {
    bool ok = true;
    for (const std::string& action : arguments) {
        // The action is the left operand, so it runs even after an earlier one has failed. One
        // failure still makes the whole client fail, and only a throw skips the remaining actions.
        ok = client_action(action) && ok;
        // Flushed after each action so that its results reach the demo even if the next action
        // crashes.
        std::fflush(stdout);
    }
    return ok ? exit_ok : exit_refused;
}

// Plays the steps in a fixed order on one device, each building on what the earlier ones left
// allocated. A refusal the demo cannot do without, or a failed client, throws and ends it there.
// Otherwise the exit code follows the final check.
int run_demo(const global_options& options, const demo_options& demo) {
    const std::string device = options.system.empty() ? "demo" : options.system;
    const std::string program = self_path();
    const std::string log_path = absolute(demo.debug_log);
    // An old log is removed so that the first show() prints only this run. It does not matter if
    // there is none.
    std::remove(log_path.c_str());

    // Every process of the demo, this one included, writes its debug output to the log.
    tool_host::set_environment("ORVI_DEBUG", log_path.c_str());
    // A path the user has set is left alone. The variable has to be in place before the first
    // client starts, because children take their environment from this process.
    if (std::getenv("ORVI_LIBPATH") == nullptr) {
        // The build tree's remote client library, else the one installed beside the library.
        const std::string program_folder = std::filesystem::path(program).parent_path().string();
        // The install directory is a string literal macro joined to "/../" at compile time, so it
        // is looked up relative to the program's folder.
        std::string folders = program_folder + "/../" ORVICTL_INSTALL_LIBDIR;
#ifdef ORVICTL_REMOTE_DIR
        folders = std::string(ORVICTL_REMOTE_DIR) + tool_host::library_path_separator + folders;
#endif
        tool_host::set_environment("ORVI_LIBPATH", folders.c_str());
    }
    debug_log log(log_path);

    std::printf("orvictl demo: the library at work on the simulated device \"%s\"\n", device.c_str());
    std::printf("Every client below is a process of its own (this program started afresh); they meet only\n"
                "through the device. Their debug output goes to %s and is shown after each step.\n",
                log_path.c_str());

    heading(1, "Power cycle");
    // Whatever the named device held before is lost here, including one chosen with --system.
    const bool existed = host::power_cycle(device);
    attach_or_create(device);
    std::printf("   device %s %s: a fresh device, library not started\n", device.c_str(),
                existed ? "removed and made afresh" : "made");

    heading(2, "Camera driver: starts the library and allocates for clients 0, 9 and 10");
    const client_result camera = run_client_process(
        program, {"boot", "alloc:0:0x19000", "alloc:9:0x100000", "alloc:9:0x80000", "alloc:10:0x2000"});
    // Index 1 is the second alloc action, the buffer of 0x100000 bytes. The boot action reports no
    // address and is not counted.
    const uint32_t frame = need(camera, 1, "client 9's frame");
    log.show(24);

    heading(3, "Video decoder: reads the frame the camera driver wrote, and releases it");
    // The pattern is verified before the release, while the buffer still belongs to the client,
    // and over the same 0x100000 bytes that were allocated.
    run_client_process(program, {strf("verify:0x%x:0x100000", frame), strf("free:0x%x", frame)});
    log.show();

    heading(4, "Three workers at the same time on HEAP1 (clients 1, 4 and 21): allocate, then release every third");
    // All three are started before any is waited for. Finishing each one inside the first loop
    // would run them one after another, and their blocks would not interleave. If all succeed, 36
    // buffers are allocated, 12 released and 24 kept.
    std::vector<tool_host::child_process> workers;
    for (const char* id : {"1", "4", "21"}) {
        workers.push_back(start_client(program, {strf("churn:%s:12:0x2000", id)}));
    }
    bool workers_ok = true;
    for (const tool_host::child_process& worker : workers) {
        const client_result result = finish_client(worker);
        show(result);
        // A failure is only noted here, so that every worker is still waited for and its output
        // shown before the demo gives up.
        workers_ok = workers_ok && result.status == 0;
    }
    if (!workers_ok) throw tool_error(exit_refused, "a worker process failed");
    log.show(8);

    heading(5, "Exclusive regions: graphics heap (client 3), carve-out region (client 2), internal memory (client 16)");
    const client_result regions =
        run_client_process(program, {"alloc:3:0x100000", "alloc:2:0x10000", "alloc:16:0x8000"});
    need(regions, 0, "the graphics heap to client 3");
    need(regions, 1, "the carve-out region to client 2");
    // Only this refusal is tolerated, since the host may be unable to provide the internal memory.
    // The client process itself still exits well, because an alloc action counts a refusal as
    // done.
    if (regions.addresses.size() > 2 && regions.addresses[2] == 0) {
        std::printf("   (the internal memory could not be switched on here: the remote client library is\n"
                    "    missing or this build cannot map 0x80000000; the debug output says which)\n");
    }
    log.show();

    heading(6, "Per-client report (client id 99)");
    run_client_process(program, {"report"});
    log.show(40);

    heading(7, "Status");
    std::vector<std::string> report;
    std::vector<std::string> violations;
    device_copy copy;
    // The options are copied to fill in the device name, which is empty in the original when the
    // demo uses its default.
    global_options reading = options;
    reading.system = device;
    // State, block chains and check results are taken together. Steps 7, 8 and 9 therefore
    // describe the same moment, although the check is printed last.
    device_reader(reading).copy(copy, copy_depth::buffers, true,
                                [&] { violations = check_device(*copy.state, &report); });
    const shared_state& s = *copy.state;
    const std::vector<chain_view>& chains = copy.chains;
    std::string status = status_text(device, s, false);
    for (const std::string& line : split(status, '\n')) std::printf("   %s\n", line.c_str());

    heading(8, "Heap map");
    {
        std::ofstream file(demo.svg_path, std::ios::binary | std::ios::trunc);
        file << map_svg(device, s, chains);
        // One test after the write also covers a file that could not be opened, since a failed
        // open leaves the stream in a failed state.
        if (!file) throw tool_error(exit_refused, "cannot write " + demo.svg_path);
    }
    for (const chain_view& chain : chains) {
        uint32_t buffers = 0, free_blocks = 0;
        for (const block_view& b : chain.blocks) {
            // The comparisons add 0 or 1. Blocks with any other role are in neither count, so the
            // two can sum to less than the block total.
            buffers += b.role == block_role::buffer;
            free_blocks += b.role == block_role::free;
        }
        std::printf("   slot %u %-19s %3u blocks: %u buffer%s, %u free\n", chain.slot,
                    heap_name(s, s.registry[chain.slot]).c_str(), chain.block_total, buffers,
                    buffers == 1 ? "" : "s", free_blocks);
    }
    std::printf("   wrote %s: HEAP1 and HEAP2 to scale, every block coloured by its client\n",
                absolute(demo.svg_path).c_str());

    heading(9, "Check");
    for (const std::string& line : report) std::printf("   %s\n", line.c_str());
    std::printf("   %s\n", violations.empty() ? "sound" : strf("%zu violations", violations.size()).c_str());

    std::printf("\nThe device stays as it is for a closer look:\n"
                "   orvictl --system %s status | map | check      and      orvictl --system %s reset\n",
                device.c_str(), device.c_str());
    std::printf("Watch it live while clients work on it: in one terminal\n"
                "   orvictl --system %s watch                     (q quits)\n"
                "and in another, for instance\n"
                "   orvictl --system %s alloc 0x200000 --id 9\n",
                device.c_str(), device.c_str());
    std::printf("What it decided, in the library's own words, and as a timeline for Perfetto's UI or speedscope:\n"
                "   orvictl --system %s log --last 20\n"
                "   orvictl --system %s trace --out %s-trace.json --svg %s-trace.svg\n"
                "All of it on one page for a browser:\n"
                "   orvictl --system %s report --html %s-report.html\n",
                device.c_str(), device.c_str(), device.c_str(), device.c_str(), device.c_str(), device.c_str());
    // Nothing is released or removed at the end, so the commands printed above find the device
    // just as the check saw it.
    return violations.empty() ? exit_ok : exit_refused;
}

}  // namespace orvictl
