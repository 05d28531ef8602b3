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

// CLI11 gets this as the app's description and prints it at the head of the --help text.
const char* const overview =
    "orvictl: look inside a simulated wce_orvi device, as a debugger would.\n"
    "Reading commands (status, map, check, watch, log, trace) copy the shared state block and the heaps' headers\n"
    "under the device's task lock, let it go, and change nothing; alloc, free and report go through the library's\n"
    "exports. The device is ORVI_SYSTEM (default \"default\"), or --system NAME.";

// Everything the command line can say, each option's value in one place.
struct request {
    // Filled by the options registered straight on the app, so these values hold for whichever
    // command is chosen.
    global_options global;
    // Shared by status and map. Sharing a field between commands is harmless because a command
    // line carries exactly one of them; log keeps its own flag in log.json.
    bool json = false;
    bool runs = false;
    // Shared by map and trace, where empty means no drawing. The demo has a path of its own in
    // demo.svg_path, since that one starts with a default.
    std::string svg_path;
    watch_options watch;
    log_options log;
    // The file trace and save write, or the one restore reads.
    std::string file_path;
    std::string html_path;  // report --html
    std::string switch_name, switch_value;
    std::string size, id, address;  // alloc and free check these against the device themselves
    bool create = false;
    bool force = false;
    bool with_data = false;
    demo_options demo;
    std::vector<std::string> client_actions;
};

// A number option: parsed as it is given, refused at once when malformed.
template <typename number>
CLI::Option* add_number(CLI::App& app, const char* name, number& value, const char* type, const char* help) {
    // The callback runs while app.parse is working, long after this function has returned. It
    // holds `value` by reference and `name` as a bare pointer, so the target must outlive the
    // parse and the name must be a string literal or live as long.
    return app.add_option_function<std::string>(
                  name, [&value, name](const std::string& text) {
                      // Decided at compile time by the width of the target: the 64-bit --since
                      // goes through number_argument64, the 32-bit --interval through
                      // number_argument. A 64-bit field sent through the other branch could not
                      // take the whole range of sequence numbers.
                      if constexpr (sizeof(number) == 8) value = number_argument64(text, name);
                      else value = number_argument(text, name);
                  },
                  help)
        ->type_name(type);
}

// Overload for options whose absence matters. The optional stays empty unless the option is given,
// so run_log can tell `--client 0`, a valid client, from no --client at all. Being no template, it
// is preferred over the one above when the field is an optional<uint32_t>.
CLI::Option* add_number(CLI::App& app, const char* name, std::optional<uint32_t>& value, const char* type,
                        const char* help) {
    return app.add_option_function<std::string>(
                  name, [&value, name](const std::string& text) { value = number_argument(text, name); }, help)
        ->type_name(type);
}

// One row of the command table. Both function pointers are filled from lambdas, which convert to
// plain pointers only while they capture nothing; whatever a command needs must therefore travel
// through the request.
struct command {
    // Tested after the parse: a row with false here is refused when --image is given.
    bool reads_image;  // works on an image (--image FILE) as on a live device
    const char* name;
    const char* summary;
    // An empty string means no footer is set for the command.
    const char* footer;  // what more to know, and examples
    // Called for each row while the command line is being set up, whether or not the command is
    // then chosen, so it may only register options and must have no other effect.
    void (*options)(CLI::App& app, request& r);
    // Called for the chosen command alone, once the parse has filled the request; its result
    // becomes the exit code.
    int (*run)(const request& r);
};

// Adding a row is enough to add a command: parse_and_run registers the rows in this order and
// finds the chosen one again by its row. One name is also known outside the table: "watch" is
// compared as text for the --image rule, so renaming it here means changing that test too.
const command commands[] = {
    {true, "status", "The registry, memory plan, exclusive regions, failure record, client totals, debug switches and "
               "snapshot area",
     "Examples:\n  orvictl --system demo status\n  orvictl --system demo status --json | jq .regions",
     [](CLI::App& app, request& r) {
         app.add_flag("--json", r.json, "One JSON document (schema_version 1, see docs/orvictl.md)");
     },
     [](const request& r) { return run_status(r.global, r.json); }},
    {true, "map", "The block chain of every general heap, block by block",
     "Exit 1 when a chain is broken (the map says where).\n\nExamples:\n  orvictl --system demo map\n"
     "  orvictl --system demo map --runs --svg heaps.svg\n"
     "  orvictl --system demo map --json | jq '.heaps[0].chain[] | select(.state == \"free\")'\n"
     "  rsvg-convert heaps.svg -o heaps.png",
     [](CLI::App& app, request& r) {
         // Joins free blocks in the text and in the JSON. The SVG is drawn from the chains as they
         // were read, with or without this flag.
         app.add_flag("--runs", r.runs, "Neighbouring free blocks as one run");
         app.add_flag("--json", r.json, "One JSON document (schema_version 1, see docs/orvictl.md)");
         app.add_option("--svg", r.svg_path, "Also draw HEAP1 and HEAP2 to scale into this SVG file")
             ->type_name("FILE");
     },
     [](const request& r) { return run_map(r.global, r.runs, r.json, r.svg_path); }},
    {true, "check", "Run the heap checker over every heap and check the records against each other",
     "Exit 0 only when everything is sound; otherwise every violation in words, exit 1.\n\n"
     "Examples:\n  orvictl --system demo check",
     [](CLI::App&, request&) {}, [](const request& r) { return run_check(r.global); }},
    {true, "watch", "A live view: the heaps as bars, the exclusive regions, the failure record, the top clients and "
              "the rates of allocation and release",
     "On a terminal, q or Ctrl-C ends it; otherwise it prints a frame of plain lines per interval until\n"
     "Ctrl-C (SIGINT or SIGTERM). A line marked * changed since the frame before.\n\n"
     "Examples:\n  orvictl --system demo watch\n  orvictl --system demo watch --interval 100\n"
     "  orvictl --system demo watch --once",
     [](CLI::App& app, request& r) {
         add_number(app, "--interval", r.watch.interval_ms, "MS", "Milliseconds between frames (10 to 60000, default 250)");
         app.add_flag("--once", r.watch.once, "Print one frame as plain lines and exit");
     },
     [](const request& r) { return run_watch(r.global, r.watch); }},
    {true, "log", "The record of the device's last decisions, oldest first, in the library's own words",
     "Each line: #SEQ, the time (UTC), process and thread, then the debug line the library printed\n"
     "or would have printed with debug output on. Releases print nothing of their own: their words\n"
     "start with [ORVI_RECORD]. Events lost to the ring's wrap and damaged events skipped are said on\n"
     "standard error. Exit 1 when no event is left to print (it says why). --follow goes on after a\n"
     "power cycle with the new device, and ends on Ctrl-C (SIGINT or SIGTERM).\n\n"
     "Examples:\n  orvictl --system demo log --last 20\n"
     "  orvictl --system demo log --client 4 --json | jq .text\n  orvictl --system demo log --follow",
     [](CLI::App& app, request& r) {
         // Trims the first print alone. run_log clears it before it starts to follow, so with
         // --follow later events are not cut to N at each look.
         add_number(app, "--last", r.log.last, "N", "Only the last N events (after --client)");
         add_number(app, "--client", r.log.client, "ID", "Only the events about client ID (0 to 25)");
         // The bound itself is left out: `--since 40` starts at event 41. When SEQ is at or above
         // the newest event, nothing is printed and the reason names the newest number.
         add_number(app, "--since", r.log.since, "SEQ", "Only the events numbered above SEQ (64-bit)");
         // With this flag an empty first print is no failure: run_log goes on waiting instead of
         // returning exit code 1.
         app.add_flag("--follow", r.log.follow, "Then keep printing new events of every process until Ctrl-C");
         app.add_flag("--json", r.log.json, "One JSON object per event and line (see docs/orvictl.md)");
     },
     [](const request& r) { return run_log(r.global, r.log); }},
    {true, "trace", "The record as a trace-event JSON file for Perfetto's UI or speedscope",
     "Open it at ui.perfetto.dev (Open trace file) or at www.speedscope.app.\n\n"
     "Examples:\n  orvictl --system demo trace --out demo-trace.json\n"
     "  orvictl --system demo trace --out demo-trace.json --svg demo-trace.svg",
     [](CLI::App& app, request& r) {
         // A missing required option makes the parse itself fail, so run_trace is not called
         // without a path.
         app.add_option("--out", r.file_path, "The file to write")->type_name("FILE")->required();
         app.add_option("--svg", r.svg_path, "Also draw the timeline into this SVG file")->type_name("FILE");
     },
     [](const request& r) { return run_trace(r.global, r.file_path, r.svg_path); }},
    {true, "save", "Write an image of the device to FILE, to read anywhere with --image FILE or to restore",
     "The image holds the shared state block, the task lock's word as read, and the library's own bytes\n"
     "in the heaps (each block header and each buffer's frame); no client's data unless --with-data.\n"
     "An image saved on either host reads on both.\n\n"
     "Examples:\n  orvictl --system demo save demo.orvimg\n  orvictl --system demo save demo-full.orvimg --with-data\n"
     "  orvictl --image demo.orvimg map",
     [](CLI::App& app, request& r) {
         app.add_option("FILE", r.file_path, "The image file to write")->type_name("FILE")->required();
         app.add_flag("--with-data", r.with_data, "Add the heaps' contents: every block in use, whole");
     },
     [](const request& r) { return run_save(r.global, r.file_path, r.with_data); }},
    {false, "restore", "Make a new device (--system NAME) from an image: its next allocation gets the address the "
                       "saved device's would have",
     "Without --with-data in the image, the buffers' contents read as zero. An image that is damaged, of\n"
     "another version, or whose state the checker refuses is refused (exit 2) and nothing is made.\n\n"
     "Examples:\n  orvictl --system lab restore demo.orvimg",
     [](CLI::App& app, request& r) {
         app.add_option("FILE", r.file_path, "The image file to read")->type_name("FILE")->required();
     },
     [](const request& r) { return run_restore(r.global, r.file_path); }},
    {false, "switch", "Turn a debug switch on or off (nothing else changes)",
     "Examples:\n  orvictl --system demo switch snap-on-alloc on\n  orvictl --system demo switch snap-after-free off",
     [](CLI::App& app, request& r) {
         // CLI11 checks only that both words are there. They reach run_switch as text, just as
         // typed.
         app.add_option("NAME", r.switch_name, "snap-on-alloc, snap-on-free or snap-after-free")->required();
         app.add_option("STATE", r.switch_value, "on or off")->required();
     },
     [](const request& r) { return run_switch(r.global, r.switch_name, r.switch_value); }},
    {false, "alloc", "orvi_malloc(SIZE, ID): print the address; the buffer stays allocated when orvictl exits",
     "Exit 1 when the library refuses.\n\nExamples:\n  orvictl --system demo alloc 4096 --id 0\n"
     "  orvictl --system demo alloc 0x100000 --id 9",
     [](CLI::App& app, request& r) {
         app.add_option("SIZE", r.size, "Bytes, decimal or 0x hex")->type_name("NUMBER")->required();
         app.add_option("--id", r.id, "Client id, decimal or 0x hex")->type_name("NUMBER")->required();
         app.add_flag("--create", r.create, "Make the device when it does not exist");
     },
     [](const request& r) { return run_alloc(r.global, r.size, r.id, r.create); }},
    {false, "free", "orvi_free(ADDRESS) of a buffer the library handed out",
     "Examples:\n  orvictl --system demo free 0x21000400",
     [](CLI::App& app, request& r) {
         app.add_option("ADDRESS", r.address, "Decimal or 0x hex")->type_name("NUMBER")->required();
         app.add_flag("--force", r.force, "Hand over an address that is no live buffer (the library counts it in "
                                          "the failure record)");
     },
     [](const request& r) { return run_free(r.global, r.address, r.force); }},
    {true, "report", "orvi_malloc(0, 99): the per-client report",
     "Examples:\n  orvictl --system demo report\n  orvictl --system demo report --html demo-report.html",
     [](CLI::App& app, request& r) {
         // The path also picks the function: empty runs run_report, anything else run_report_html.
         app.add_option("--html", r.html_path, "Instead, write the device's whole story into this HTML page, which "
                                               "loads nothing from outside")
             ->type_name("FILE");
     },
     [](const request& r) { return r.html_path.empty() ? run_report(r.global) : run_report_html(r.global, r.html_path); }},
    {false, "reset", "Power-cycle the device (remove all its shared objects)",
     "Processes still running on the device keep their mappings of the old one.\n\n"
     "Examples:\n  orvictl --system demo reset",
     [](CLI::App&, request&) {}, [](const request& r) { return run_reset(r.global); }},
    {false, "demo", "Several client processes at work on a fresh device (\"demo\" unless --system), then status and a "
             "heap map",
     "Examples:\n  orvictl demo\n  orvictl --system lab demo --svg /tmp/lab.svg",
     [](CLI::App& app, request& r) {
         // capture_default_str copies the field's present value into the help text, so the default
         // has to be in demo_options already when the options are registered.
         app.add_option("--svg", r.demo.svg_path, "Where to write the heap map")->type_name("FILE")->capture_default_str();
         app.add_option("--debug-log", r.demo.debug_log, "Where the processes write their debug output")
             ->type_name("FILE")
             ->capture_default_str();
     },
     [](const request& r) { return run_demo(r.global, r.demo); }},
    {false, "__client", "A client process of the demo", "",
     [](CLI::App& app, request& r) {
         // An empty group name hides the command from the help listing; it can still be called by
         // name.
         app.group("");
         // A vector target takes all the remaining words, and `required` asks for at least one.
         app.add_option("ACTIONS", r.client_actions, "Actions")->required();
     },
     [](const request& r) { return run_client(r.client_actions); }},
};

// Builds the command line from the table, parses it into one request, checks --image against the
// chosen command and runs that command. Usage errors found by CLI11 end here as exit_usage; a
// tool_error from the checks or from the command passes up to main.
int parse_and_run(int argc, char** argv) {
    CLI::App app{overview, "orvictl"};
    // Exactly one command: none at all is a parse error, handled below like any other.
    app.require_subcommand(1);
    // Lets options of the app stand after the command too, as in `orvictl status --system demo`.
    // Subcommands inherit this setting, the next one and the footer when they are created, so
    // these calls must come before add_subcommand.
    app.fallthrough();
    // A path such as /tmp/x.orvimg is a path on every host, never a Windows-style /option.
    app.allow_windows_style_options(false);
    app.footer("Exit codes: 0 done (check: sound); 1 the device said no (violations, a refused "
               "allocation, no events to show);\n2 the request cannot be carried out (usage, malformed "
               "number, no such device, address in no heap).\n\nExamples:\n  orvictl demo\n"
               "  orvictl --system demo status\n  ORVI_SYSTEM=demo orvictl map --svg heaps.svg\n"
               "  orvictl --system demo check");

    // The options bind to the fields of this very object. It must exist before the first option is
    // registered and stay in place until the command has run.
    request r;
    // A callback instead of a plain field, so that an empty name is refused rather than passed on
    // as if --system had not been given.
    app.add_option_function<std::string>(
           "--system",
           [&r](const std::string& name) {
               if (name.empty()) throw tool_error(exit_usage, "--system needs a device name; '' names none");
               r.global.system = name;
           },
           "Device to look at (default: ORVI_SYSTEM, then \"default\")")
        ->type_name("NAME");
    // An empty path stands for a live device in the tests after the parse.
    app.add_option("--image", r.global.image,
                   "Read a saved image (orvictl save) instead of a live device: status, map, check, log, trace, "
                   "report, watch --once")
        ->type_name("FILE");
    app.add_flag("--relative", r.global.relative,
                 "Print addresses as offsets in their bank (HEAP1+0x000400), never as host addresses");
    app.add_flag("--no-lock", r.global.no_lock,
                 "Read without the task lock (for a device whose lock holder hangs; may see a change "
                 "half-way)");

    // Ties each subcommand to its table row. The app owns the subcommands and the table is static,
    // so both pointers stay valid through the run.
    std::vector<std::pair<CLI::App*, const command*>> parsed;
    for (const command& c : commands) {
        CLI::App* sub = app.add_subcommand(c.name, c.summary);
        // Without this call a subcommand keeps the footer inherited from the app, with the exit
        // codes and general examples.
        if (*c.footer != 0) sub->footer(c.footer);
        c.options(*sub, r);
        parsed.emplace_back(sub, &c);
    }

    // Covers the parse alone; what a command throws while it runs is not taken for a usage error.
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // Done before either way out, because neither help nor a usage message needs the device.
        release_load_time_device();
        // CLI11 reports --help as an exception too, with exit code 0; app.exit prints the help
        // text and returns that 0. Real errors are printed in the tool's own form and give
        // exit_usage in place of CLI11's codes.
        if (error.get_exit_code() == 0) return app.exit(error);
        std::fprintf(stderr, "orvictl: %s\n", error.what());
        std::fprintf(stderr, "Run 'orvictl --help' or 'orvictl COMMAND --help'.\n");
        return exit_usage;
    }
    // An image is read on the scratch device of the load-time attach, when there is one.
    if (r.global.image.empty()) release_load_time_device();
    for (const auto& [sub, c] : parsed) {
        // A subcommand converts to true when it was named on the command line.
        if (!*sub) continue;
        // Checked only now because --image may stand before or after the command. `orvictl --image
        // demo.orvimg alloc 4096 --id 0` parses well and is refused here, before run_alloc is
        // called.
        if (!r.global.image.empty() && !c->reads_image) {
            throw tool_error(exit_usage, std::string("--image is for reading commands; ") + c->name + " needs a live device");
        }
        // An image holds one moment, so only the single frame of --once makes sense. The
        // std::string makes this a comparison of text, not of pointers.
        if (!r.global.image.empty() && std::string(c->name) == "watch" && !r.watch.once) {
            throw tool_error(exit_usage, "an image does not change: watch it with --once");
        }
        return c->run(r);
    }
    // The parse has already refused a line without a command; this gives the function a result on
    // the remaining path.
    return exit_usage;
}

}  // namespace

// Turns whatever parse_and_run does into an exit code and releases the load-time device on each
// path shown. That device may have been released already during the parse stage, so
// release_load_time_device has to bear being called twice.
int main(int argc, char** argv) {
    try {
        // The code is kept in a variable so that the release comes after the command has finished;
        // a command reading an image still uses the scratch device while it runs.
        const int code = parse_and_run(argc, argv);
        release_load_time_device();
        return code;
    } catch (const tool_error& error) {
        // A tool_error carries its own exit code, for example exit_usage for a command that cannot
        // read an image.
        release_load_time_device();
        std::fprintf(stderr, "orvictl: %s\n", error.what());
        return error.code();
    } catch (const std::exception& error) {
        // Other standard exceptions, such as running out of memory, carry no exit code and end as
        // exit_refused.
        release_load_time_device();
        std::fprintf(stderr, "orvictl: %s\n", error.what());
        return exit_refused;
    }
}
