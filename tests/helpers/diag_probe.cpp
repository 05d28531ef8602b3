// Helper process for the diagnostics and translation window tests. It attaches at load to the
// device that ORVI_SYSTEM names, like any process of the library, then runs its arguments as
// commands in order and prints one line per command (numbers in hex):
//   p2v:PHYS            orvi_phys_to_virt(PHYS); a result inside the window remembers its start
//   v2p:VIRT            orvi_virt_to_phys(VIRT)
//   v2pw:OFF            orvi_virt_to_phys(remembered window start + OFF)
//   poke:OFF:VALUE      stores the 32-bit VALUE at window start + OFF; prints "ok"
//   peek:OFF            the 32-bit word at window start + OFF
//   threads:N           N threads make their first orvi_phys_to_virt at once (thread i asks for
//                       0xAC000000 + i pages); prints "DISTINCT START", the number of different
//                       window starts they got and the first of them
//   maps                start addresses of this process's mappings of the device's window bank
//                       object, comma-separated, from /proc/self/maps ("none" when there is none)
//   failmap:LIST|none   sets ORVI_SIM_FAIL_MAP and reloads the environment; prints "ok"
//   init                the initialised flag of the device's shared state block
//   malloc:SIZE:ID      orvi_malloc(SIZE, ID), ID decimal
//   setswitch:DEVICE:NAME:on|off
//                       sets a debug switch of DEVICE through a device view; prints
//                       "ok VIEW OWN", the address of the viewed block and of this process's own
//                       block, or "fail"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <latch>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "heap_manager/shared_state.h"
#include "inspection/device_view.h"
#include "platform/host.h"
#include "wce_orvi.h"
#include "../support/text.h"

namespace {

constexpr uint32_t window_phys = 0xAC000000;
constexpr uint32_t window_size = 0xD00000;
constexpr uint32_t untranslatable = 0xFFFFFFFF;

uint32_t window_start = 0;

using orvi_test::parse_hex;
using orvi_test::split;

volatile uint32_t* window_word(uint32_t offset) {
    return reinterpret_cast<volatile uint32_t*>(static_cast<uintptr_t>(window_start + offset));
}

uint32_t phys_to_virt(uint32_t phys) {
    const uint32_t virt = orvi_phys_to_virt(phys);
    if (virt != untranslatable && phys - window_phys < window_size) {
        window_start = virt - (phys - window_phys);
    }
    return virt;
}

std::string first_calls_at_once(uint32_t count) {
    std::vector<uint32_t> starts(count);
    std::latch ready(count);
    std::vector<std::thread> threads;
    for (uint32_t i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            ready.arrive_and_wait();
            const uint32_t offset = i * 0x1000;
            starts[i] = orvi_phys_to_virt(window_phys + offset) - offset;
        });
    }
    for (std::thread& thread : threads) thread.join();
    const std::set<uint32_t> distinct(starts.begin(), starts.end());
    window_start = starts[0];
    char text[64];
    std::snprintf(text, sizeof text, "%zu %x", distinct.size(), starts[0]);
    return text;
}

std::string window_mappings() {
    const std::string object = host::object_name(host::system_name(), "bank.window");
    std::ifstream maps("/proc/self/maps");
    std::string line;
    std::string found;
    while (std::getline(maps, line)) {
        // "start-end perms offset dev inode path": the object shows as /dev/shm/orvi.<...>.
        if (line.find("/dev/shm" + object) == std::string::npos) continue;
        if (!found.empty()) found += ",";
        found += line.substr(0, line.find('-'));
    }
    return found.empty() ? "none" : found;
}

std::string set_switch(const std::vector<std::string>& parts) {
    inspection::debug_switch which;
    if (parts.size() != 4 || !inspection::debug_switch_from_name(parts[2], &which)) return "fail";
    inspection::device_view view;
    if (!inspection::open_device_view(parts[1], inspection::view_access::read_only, &view)) return "fail";
    const uintptr_t viewed = reinterpret_cast<uintptr_t>(view.state);
    inspection::close_device_view(&view);
    if (!inspection::set_debug_switch(parts[1], which, parts[3] == "on")) return "fail";
    char text[64];
    std::snprintf(text, sizeof text, "ok %lx %lx", static_cast<unsigned long>(viewed),
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(shared_state_block)));
    return text;
}

std::string run(const std::string& command) {
    const std::vector<std::string> parts = split(command, ':');
    const std::string& verb = parts.at(0);
    char text[32];
    auto number = [&text](uint32_t value) {
        std::snprintf(text, sizeof text, "%x", value);
        return std::string(text);
    };
    if (verb == "p2v") return number(phys_to_virt(parse_hex(parts.at(1))));
    if (verb == "v2p") return number(orvi_virt_to_phys(parse_hex(parts.at(1))));
    if (verb == "v2pw") return number(orvi_virt_to_phys(window_start + parse_hex(parts.at(1))));
    if (verb == "poke") {
        *window_word(parse_hex(parts.at(1))) = parse_hex(parts.at(2));
        return "ok";
    }
    if (verb == "peek") return number(*window_word(parse_hex(parts.at(1))));
    if (verb == "threads") return first_calls_at_once(static_cast<uint32_t>(std::stoul(parts.at(1))));
    if (verb == "maps") return window_mappings();
    if (verb == "failmap") {
        if (parts.at(1) == "none") {
            unsetenv("ORVI_SIM_FAIL_MAP");
        } else {
            setenv("ORVI_SIM_FAIL_MAP", command.substr(command.find(':') + 1).c_str(), 1);
        }
        host::reload_environment();
        return "ok";
    }
    if (verb == "init") return number(__atomic_load_n(&shared_state_block->initialised, __ATOMIC_ACQUIRE));
    if (verb == "malloc") {
        return number(orvi_malloc(parse_hex(parts.at(1)), static_cast<uint32_t>(std::stoul(parts.at(2)))));
    }
    if (verb == "setswitch") return set_switch(parts);
    return "unknown command " + command;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string result = run(argv[i]);
        std::printf("%s\n", result.c_str());
        std::fflush(stdout);
        if (result.rfind("unknown", 0) == 0) return 2;
    }
    return 0;
}
