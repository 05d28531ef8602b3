// The commands of orvictl. Each returns the process's exit code or throws tool_error.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device.h"
#include "heap_manager/shared_state.h"
#include "model.h"

namespace orvictl {

// status: the registry, memory plan, exclusive regions, failure record, client totals, debug
// switches and snapshot area.
int run_status(const global_options& options, bool json);
nlohmann::ordered_json status_json(const std::string& device, const shared_state& s, bool relative);
std::string status_text(const std::string& device, const shared_state& s, bool relative);
// The exclusive regions' live state: as `status --json` gives it, and as its text gives it (one
// line per region, without indent).
nlohmann::ordered_json regions_json(const shared_state& s);
std::vector<std::string> region_lines(const shared_state& s);
// The failure record as `status` and `watch` give it: refusals, bad releases, releases of 0.
std::array<std::string, 3> failure_lines(const shared_state& s, const address_format& at);

// map: the block chains of the general heaps, as text or as one JSON document (schema in
// docs/orvictl.md), and optionally as an SVG picture.
int run_map(const global_options& options, bool runs, bool json, const std::string& svg_path);
std::string map_text(const std::string& device, const shared_state& s,
                     const std::vector<chain_view>& chains, bool relative);
nlohmann::ordered_json map_json(const std::string& device, const shared_state& s,
                                const std::vector<chain_view>& chains, bool runs, bool relative);
// HEAP1 and HEAP2 to scale; one <rect class="block"> per block of `chains` (walked block by
// block, without runs).
std::string map_svg(const std::string& device, const shared_state& s,
                    const std::vector<chain_view>& chains);

// check: the heap checker over every slot, and the consistency of the records.
int run_check(const global_options& options);
// The violations of the attached device, in words; empty when it is sound. `report` receives
// one line per slot and per group of records as they are checked.
std::vector<std::string> check_device(const shared_state& s, std::vector<std::string>* report);

// switch NAME on|off.
int run_switch(const global_options& options, const std::string& name, const std::string& value);

// alloc, free, report: through the library's exports.
int run_alloc(const global_options& options, const std::string& size, const std::string& id,
              bool create);
int run_free(const global_options& options, const std::string& address, bool force);
int run_report(const global_options& options);
// report --html FILE: the verdict and every violation, the registry, regions and clients, the
// heap map, the timeline and the last `report_decisions` decisions on one self-contained page.
inline constexpr size_t report_decisions = 100;
int run_report_html(const global_options& options, const std::string& path);
std::string report_html(const std::string& device, const shared_state& s, const std::vector<chain_view>& chains,
                        const std::vector<std::string>& violations, const std::vector<std::string>& check_lines);

// watch: a live view, refreshed every `interval_ms`; `once` prints one frame of plain lines.
struct watch_options {
    uint32_t interval_ms = 250;
    bool once = false;
};
inline constexpr uint32_t watch_least_interval_ms = 10;
inline constexpr uint32_t watch_most_interval_ms = 60000;
int run_watch(const global_options& options, const watch_options& watch);

// log: the record of decisions, oldest first.
struct log_options {
    std::optional<uint32_t> last;    // only the last N events (after --client)
    std::optional<uint32_t> client;  // only the events about this client
    uint64_t since = 0;              // only the events numbered above this
    bool follow = false;             // then keep printing new events until Ctrl-C
    bool json = false;               // one JSON object per line
};
int run_log(const global_options& options, const log_options& log);

// trace --out FILE: the record as a trace-event JSON file (Perfetto's UI, speedscope);
// with `svg_path`, also drawn as a timeline into that SVG file.
int run_trace(const global_options& options, const std::string& path, const std::string& svg_path);
// The timeline of a trace document: a row per counter, per exclusive region's loans and one for
// the instant events.
std::string trace_svg(const nlohmann::ordered_json& trace);
// The trace document of a copy of the device's block and its general heaps' chains as they are.
nlohmann::ordered_json trace_json(const std::string& device, const shared_state& s,
                                  const std::vector<chain_view>& chains);

// save FILE: an image of the device (image.h); with `with_data` the heaps' contents too.
int run_save(const global_options& options, const std::string& path, bool with_data);
// restore FILE --system NAME: a new device NAME made from an image.
int run_restore(const global_options& options, const std::string& path);

// reset: power cycle.
int run_reset(const global_options& options);

// demo, and the hidden client mode that its processes run in.
struct demo_options {
    std::string svg_path = "demo.svg";
    std::string debug_log = "demo-debug.log";
};
int run_demo(const global_options& options, const demo_options& demo);
int run_client(const std::vector<std::string>& arguments);

}  // namespace orvictl
