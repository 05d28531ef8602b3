// orvictl: looks inside a running simulated device as a debugger would, and drives the library
// through its exports. See docs/orvictl.md.
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "device.h"
#include "text.h"

namespace {

using namespace orvictl;

const char* const overview =
    "orvictl: look inside a simulated wce_orvi device, as a debugger would.\n"
    "Reading commands (status, map, check, watch, log, trace) read the shared state block and the heaps under the\n"
    "device's task lock and change nothing; alloc, free and report go through the library's exports.\n"
    "The device is ORVI_SYSTEM (default \"default\"), or --system NAME.";

}  // namespace

int main(int argc, char** argv) {
    release_load_time_device();

    CLI::App app{overview, "orvictl"};
    app.require_subcommand(1);
    app.fallthrough();
    app.footer("Exit codes: 0 done (check: sound); 1 the device said no (violations, a refused "
               "allocation);\n2 the request cannot be carried out (usage, malformed number, no such "
               "device, address in no heap).\n\nExamples:\n  orvictl demo\n  orvictl --system demo status\n"
               "  ORVI_SYSTEM=demo orvictl map --svg heaps.svg\n  orvictl --system demo check");

    global_options options;
    app.add_option("--system", options.system, "Device to look at (default: ORVI_SYSTEM, then \"default\")");
    app.add_flag("--relative", options.relative,
                 "Print addresses as offsets in their bank (HEAP1+0x000400), never as host addresses");
    app.add_flag("--no-lock", options.no_lock,
                 "Read without the task lock (for a device whose lock holder hangs; may see a change "
                 "half-way)");

    bool json = false;
    CLI::App* status = app.add_subcommand("status", "The registry, memory plan, exclusive regions, failure "
                                                    "record, client totals, debug switches and snapshot area");
    status->add_flag("--json", json, "One JSON document (schema_version 1, see docs/orvictl.md)");
    status->footer("Examples:\n  orvictl --system demo status\n  orvictl --system demo status --json | jq .regions");

    bool runs = false;
    bool map_json = false;
    std::string svg_path;
    CLI::App* map = app.add_subcommand("map", "The block chain of every general heap, block by block");
    map->add_flag("--runs", runs, "Neighbouring free blocks as one run");
    map->add_flag("--json", map_json, "One JSON document (schema_version 1, see docs/orvictl.md)");
    map->add_option("--svg", svg_path, "Also draw HEAP1 and HEAP2 to scale into this SVG file");
    map->footer("Examples:\n  orvictl --system demo map\n  orvictl --system demo map --runs --svg heaps.svg\n"
                "  orvictl --system demo map --json | jq '.heaps[0].chain[] | select(.state == \"free\")'\n"
                "  rsvg-convert heaps.svg -o heaps.png");

    watch_options watching;
    std::string interval;
    CLI::App* watch = app.add_subcommand(
        "watch", "A live view: the heaps as bars, the exclusive regions, the failure record, the top "
                 "clients and the rates of allocation and release");
    watch->add_option("--interval", interval, "Milliseconds between frames (default 250)");
    watch->add_flag("--once", watching.once, "Print one frame as plain lines and exit");
    watch->footer("On a terminal, q or Ctrl-C ends it; otherwise it prints a frame of plain lines per "
                  "interval until Ctrl-C.\nA line marked * changed since the frame before.\n\n"
                  "Examples:\n  orvictl --system demo watch\n  orvictl --system demo watch --interval 100\n"
                  "  orvictl --system demo watch --once");

    CLI::App* check = app.add_subcommand(
        "check", "Run the heap checker over every heap and check the records against each other");
    check->footer("Exit 0 only when everything is sound; otherwise every violation in words, exit 1.\n\n"
                  "Examples:\n  orvictl --system demo check");

    std::string switch_name;
    std::string switch_value;
    CLI::App* toggle = app.add_subcommand("switch", "Turn a debug switch on or off (nothing else changes)");
    toggle->add_option("NAME", switch_name, "snap-on-alloc, snap-on-free or snap-after-free")->required();
    toggle->add_option("STATE", switch_value, "on or off")->required();
    toggle->footer("Examples:\n  orvictl --system demo switch snap-on-alloc on\n"
                   "  orvictl --system demo switch snap-after-free off");

    std::string alloc_size;
    std::string alloc_id;
    bool create = false;
    CLI::App* alloc = app.add_subcommand("alloc", "orvi_malloc(SIZE, ID): print the address; the buffer "
                                                  "stays allocated when orvictl exits");
    alloc->add_option("SIZE", alloc_size, "Bytes, decimal or 0x hex")->required();
    alloc->add_option("--id", alloc_id, "Client id (decimal or 0x hex)")->required();
    alloc->add_flag("--create", create, "Make the device when it does not exist");
    alloc->footer("Examples:\n  orvictl --system demo alloc 4096 --id 0\n  orvictl --system demo alloc 0x100000 --id 9");

    std::string free_address;
    bool force = false;
    CLI::App* release = app.add_subcommand("free", "orvi_free(ADDRESS) of a buffer the library handed out");
    release->add_option("ADDRESS", free_address, "Decimal or 0x hex")->required();
    release->add_flag("--force", force, "Hand over an address that is no live buffer (the library counts "
                                        "it in the failure record)");
    release->footer("Examples:\n  orvictl --system demo free 0x21000400");

    CLI::App* report = app.add_subcommand("report", "orvi_malloc(0, 99): the per-client report");
    std::string report_path;
    report->add_option("--html", report_path, "Instead, write the device's whole story into this HTML page, which loads nothing from outside");
    report->footer("Examples:\n  orvictl --system demo report\n  orvictl --system demo report --html demo-report.html");

    log_options logging;
    std::string log_last, log_client, log_since;
    CLI::App* log = app.add_subcommand(
        "log", "The record of the device's last decisions, oldest first, in the library's own words");
    log->add_option("--last", log_last, "Only the last N events (after --client)");
    log->add_option("--client", log_client, "Only the events about client ID");
    log->add_option("--since", log_since, "Only the events numbered above SEQ");
    log->add_flag("--follow", logging.follow, "Then keep printing new events of every process until Ctrl-C");
    log->add_flag("--json", logging.json, "One JSON object per event and line (see docs/orvictl.md)");
    log->footer("Each line: #SEQ, the time (UTC), process and thread, then the debug line the library printed\n"
                "or would have printed with debug output on. Releases print nothing of their own: their words\n"
                "start with [ORVI_RECORD]. Events lost to the ring's wrap and damaged events skipped are said on\n"
                "standard error.\n\nExamples:\n  orvictl --system demo log --last 20\n"
                "  orvictl --system demo log --client 4 --json | jq .text\n  orvictl --system demo log --follow");

    std::string trace_path;
    CLI::App* trace = app.add_subcommand(
        "trace", "The record as a trace-event JSON file for Perfetto's UI or speedscope");
    trace->add_option("--out", trace_path, "The file to write")->required();
    std::string trace_svg_path;
    trace->add_option("--svg", trace_svg_path, "Also draw the timeline into this SVG file");
    trace->footer("Open it at ui.perfetto.dev (Open trace file) or at www.speedscope.app.\n\n"
                  "Examples:\n  orvictl --system demo trace --out demo-trace.json\n"
                  "  orvictl --system demo trace --out demo-trace.json --svg demo-trace.svg");

    CLI::App* reset = app.add_subcommand("reset", "Power-cycle the device (remove all its shared objects)");
    reset->footer("Processes still running on the device keep their mappings of the old one.\n\n"
                  "Examples:\n  orvictl --system demo reset");

    demo_options demo;
    CLI::App* show = app.add_subcommand("demo", "Several client processes at work on a fresh device "
                                                "(\"demo\" unless --system), then status and a heap map");
    show->add_option("--svg", demo.svg_path, "Where to write the heap map")->capture_default_str();
    show->add_option("--debug-log", demo.debug_log, "Where the processes write their debug output")->capture_default_str();
    show->footer("Examples:\n  orvictl demo\n  orvictl --system lab demo --svg /tmp/lab.svg");

    std::vector<std::string> client_actions;
    CLI::App* client = app.add_subcommand("__client", "A client process of the demo");
    client->group("");
    client->add_option("ACTIONS", client_actions, "Actions")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == 0) return app.exit(error);
        std::fprintf(stderr, "orvictl: %s\n", error.what());
        std::fprintf(stderr, "Run 'orvictl --help' or 'orvictl COMMAND --help'.\n");
        return exit_usage;
    }

    try {
        if (*status) return run_status(options, json);
        if (*map) return run_map(options, runs, map_json, svg_path);
        if (*check) return run_check(options);
        if (*watch) {
            if (!interval.empty()) watching.interval_ms = number_argument(interval, "--interval");
            return run_watch(options, watching);
        }
        if (*toggle) return run_switch(options, switch_name, switch_value);
        if (*alloc) return run_alloc(options, alloc_size, alloc_id, create);
        if (*release) return run_free(options, free_address, force);
        if (*report) return report_path.empty() ? run_report(options) : run_report_html(options, report_path);
        if (*log) {
            if (!log_last.empty()) logging.last = number_argument(log_last, "--last");
            if (!log_client.empty()) logging.client = number_argument(log_client, "--client");
            if (!log_since.empty()) logging.since = number_argument(log_since, "--since");
            return run_log(options, logging);
        }
        if (*trace) return run_trace(options, trace_path, trace_svg_path);
        if (*reset) return run_reset(options);
        if (*show) return run_demo(options, demo);
        if (*client) return run_client(client_actions);
    } catch (const tool_error& error) {
        std::fprintf(stderr, "orvictl: %s\n", error.what());
        return error.code();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "orvictl: %s\n", error.what());
        return exit_refused;
    }
    return exit_usage;
}
