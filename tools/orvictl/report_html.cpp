// report --html FILE: the device's story on one page that a browser opens from a file, a mail or
// a bug report, and that loads nothing from anywhere: its style is inline, its pictures are
// inline SVG, it runs no script, and its content security policy forbids every fetch. Its
// sections, each a <section> with an id: the check's verdict with every violation ("verdict"),
// the heap registry ("registry"), the memory plan, exclusive regions and region table
// ("regions"), the failure record and the clients' totals ("clients"), the heap map picture
// ("heap-map"), the timeline picture of the record ("timeline") and the last decisions
// ("decisions"). Everything on it is rendered from the copies that the reading took.
#include <cstdio>
#include <algorithm>
#include <fstream>
#include <memory>

#include "commands.h"
#include "reading.h"
#include "record.h"
#include "text.h"

namespace orvictl {

namespace {

using json = nlohmann::ordered_json;

// Escapes text for use in the page. The row helper and the strf calls insert strings as they are,
// so free text has to pass through here first; numbers and fixed words do not need it.
std::string html(const std::string& text) { return escape_markup(text, "\r"); }

// An SVG document as an element of the page: without its XML declaration.
std::string inline_svg(const std::string& svg) {
    const size_t at = svg.find("<svg");
    // A string without an svg element gives an empty picture instead of stray text in the page.
    return at == std::string::npos ? std::string() : svg.substr(at);
}

std::string address_cell(const json& address) {
    // A null stands for address 0 and shows as a dash. Other values must have the "address" key,
    // which address_format::json leaves out for a relative address that lies in a known region.
    return address.is_null() ? "-" : strf("0x%08x", address["address"].get<uint32_t>());
}

// Cells go in unescaped, so callers can pass markup but must escape free text themselves. Passing
// "th" as the tag makes a heading row.
std::string row(std::initializer_list<std::string> cells, const char* tag = "td") {
    std::string out = "<tr>";
    for (const std::string& cell : cells) out += strf("<%s>%s</%s>", tag, cell.c_str(), tag);
    return out + "</tr>\n";
}

std::string hex_cell(const json& value) { return hex(value.get<uint32_t>()); }

// Goes into the page as an argument of strf and not as part of its format, so a percent sign added
// here would need no doubling.
const char* const style =
    "body{font-family:sans-serif;font-size:14px;margin:24px;color:#222}"
    "h1{font-size:22px;margin:0 0 4px}h2{font-size:17px;margin:28px 0 8px;border-bottom:1px solid #ddd}"
    "table{border-collapse:collapse}td,th{padding:2px 10px 2px 0;text-align:left;vertical-align:top}"
    "th{border-bottom:1px solid #bbb}td.n{text-align:right;font-variant-numeric:tabular-nums}"
    ".sound{color:#1b7f3b;font-weight:bold}.violations{color:#b00020;font-weight:bold}"
    "pre,td.text{font-family:monospace;font-size:12px}pre{background:#f6f6f6;padding:8px;overflow-x:auto}"
    "nav a{margin-right:12px}.picture{overflow-x:auto}.muted{color:#666}"
    ".tables{display:flex;flex-wrap:wrap;gap:0 40px;align-items:flex-start}.tables p{max-width:420px}";

std::string verdict_section(const std::vector<std::string>& violations, const std::vector<std::string>& check_lines) {
    std::string out = "<section id=\"verdict\"><h2>Verdict</h2>\n";
    if (violations.empty()) {
        out += "<p class=\"sound\">sound</p>\n";
    } else {
        out += strf("<p class=\"violations\">%zu violation%s</p>\n<ol class=\"violations\">\n", violations.size(),
                    violations.size() == 1 ? "" : "s");
        for (const std::string& violation : violations) out += "<li>" + html(violation) + "</li>\n";
        out += "</ol>\n";
    }
    // The checker's own lines follow in both cases, so a sound device also shows what was checked.
    out += "<pre>";
    for (const std::string& line : check_lines) out += html(line) + "\n";
    return out + "</pre></section>\n";
}

std::string registry_section(const json& status) {
    std::string out = "<section id=\"registry\"><h2>Heap registry</h2>\n<table>\n";
    out += row({"slot", "kind", "name", "attr", "range", "size", "blocks", "in use", "high-water"}, "th");
    for (const json& slot : status["registry"]) {
        if (slot["kind"] == "free") {
            // A free slot still fills all nine columns, and the loop moves on before the fields of
            // a used slot are read.
            out += row({std::to_string(slot["slot"].get<int>()), "(free)", "", "", "", "", "", "", ""});
            continue;
        }
        const json& general = slot["general"];
        // The "general" value is null for heaps without a block chain, and the last three cells
        // then stay empty.
        const bool whole = !general.is_null();
        out += row({std::to_string(slot["slot"].get<int>()), html(slot["kind"]), html(slot["name"]), hex_cell(slot["attr"]),
                    address_cell(slot["start"]) + "-" + address_cell(slot["end"]),
                    human_size(slot["size"].get<uint64_t>()), whole ? std::to_string(general["blocks"].get<uint32_t>()) : "",
                    whole ? hex_cell(general["used_bytes"]) : "", whole ? hex_cell(general["max_used"]) : ""});
    }
    return out + "</table></section>\n";
}

// Draws on two sources: the tables come from the status JSON, while the list of exclusive regions
// is made by region_lines straight from the state block.
std::string regions_section(const shared_state& s, const json& status) {
    std::string out = "<section id=\"regions\"><h2>Memory plan and exclusive regions</h2>\n<table>\n";
    out += row({"record", "base", "size", "attr", "used", "max used", "max request", "owner"}, "th");
    for (const json& record : status["memory_plan"]) {
        out += row({html(record["name"]), address_cell(record["base"]), hex_cell(record["size"]), hex_cell(record["attr"]),
                    hex_cell(record["used_bytes"]), hex_cell(record["max_used"]), hex_cell(record["max_request"]),
                    std::to_string(record["owner_id"].get<uint32_t>())});
    }
    out += "</table>\n<ul class=\"regions\">\n";
    for (const std::string& line : region_lines(s)) out += "<li>" + html(line) + "</li>\n";
    out += "</ul>\n<h3>Region table</h3>\n<table>\n";
    out += row({"entry", "virtual", "physical", "size"}, "th");
    for (const json& entry : status["region_table"]) {
        // Entries of size 0 are left out, but the others keep their own numbers, so the first
        // column can have gaps.
        if (entry["size"] == 0) continue;
        out += row({std::to_string(entry["entry"].get<int>()), address_cell(entry["virt"]), hex_cell(entry["phys"]),
                    human_size(entry["size"].get<uint64_t>())});
    }
    return out + "</table></section>\n";
}

std::string clients_section(const json& status) {
    const json& f = status["failures"];
    std::string out = "<section id=\"clients\"><h2>Failure record and clients</h2>\n<table>\n";
    out += row({"allocations refused", std::to_string(f["alloc_fail_count"].get<uint32_t>())});
    out += row({"bad releases", std::to_string(f["bad_free_count"].get<uint32_t>())});
    out += row({"releases of 0", std::to_string(f["null_free_count"].get<uint32_t>())});
    out += "</table>\n<p class=\"muted\">Bytes asked for and held now, and the most ever held, of every client that "
           "ever held any.</p>\n<table>\n";
    out += row({"id", "attr", "total", "max"}, "th");
    size_t idle = 0;
    for (const json& client : status["clients"]) {
        // Both figures must be 0 for a client to count as idle. One that has released everything
        // still has a maximum above 0 and keeps its row.
        if (client["max"] == 0 && client["total"] == 0) {
            idle += 1;
            continue;
        }
        // A missing attribute and an attribute of 0 look the same in the table, as a dash.
        const uint32_t attr = client["attr"].is_null() ? 0 : client["attr"].get<uint32_t>();
        out += row({std::to_string(client["id"].get<uint32_t>()), attr == 0 ? "-" : hex(attr),
                    hex_cell(client["total"]) + " (" + human_size(client["total"].get<uint64_t>()) + ")",
                    hex_cell(client["max"])});
    }
    out += "</table>\n";
    if (idle != 0) out += strf("<p class=\"muted\">%zu other client ids have never held a buffer.</p>\n", idle);
    return out + "</section>\n";
}

std::string decisions_section(const record_read& read) {
    // Taking the smaller of the two keeps the start index below from wrapping under 0. With 3
    // events and a higher limit, all 3 are shown from index 0.
    const size_t shown = std::min(read.events.size(), report_decisions);
    // The second number is the count the device has ever written, not the number of events read,
    // so it can be far larger than the number of rows.
    std::string out = strf("<section id=\"decisions\"><h2>Last decisions</h2>\n<p class=\"muted\">The last %zu of "
                           "%llu decisions, oldest first",
                           shown, static_cast<unsigned long long>(read.written));
    if (read.lost != 0) out += strf("; %llu lost to the ring", static_cast<unsigned long long>(read.lost));
    if (read.damaged != 0) out += strf("; %llu damaged, skipped", static_cast<unsigned long long>(read.damaged));
    out += ".</p>\n<table>\n" + row({"seq", "time (UTC)", "pid", "tid", "class", "text"}, "th");
    // Events are stored oldest first, so starting at size - shown gives the newest ones while
    // keeping their order.
    for (size_t i = read.events.size() - shown; i < read.events.size(); ++i) {
        const decision_event& e = read.events[i];
        // The text keeps the line end that the library prints, which is trimmed off before the
        // text becomes a table cell.
        std::string text = event_text(e);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        // Written out by hand because the number and text cells need classes of their own, which
        // row cannot give them.
        out += strf("<tr><td class=\"n\">%llu</td><td>%s</td><td>%u</td><td>%u</td><td>%s</td><td class=\"text\">%s</td></tr>\n",
                    static_cast<unsigned long long>(e.seq), event_time(e.microseconds).c_str(), e.process, e.thread,
                    class_name(e.kind), html(text).c_str());
    }
    return out + "</table></section>\n";
}

}  // namespace

// Builds the whole page as one string. The section ids are repeated as link targets in the
// navigation line, so renaming a section means changing both places.
std::string report_html(const std::string& device, const shared_state& s, const std::vector<chain_view>& chains,
                        const std::vector<std::string>& violations, const std::vector<std::string>& check_lines) {
    // The status is worked out once and shared by the heading and the three table sections, so
    // their figures come from the same reading.
    const json status = status_json(device, s, false);
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">\n";
    out += strf("<title>orvictl report of device %s</title>\n<style>%s</style></head>\n<body>\n", html(device).c_str(), style);
    out += strf("<h1>Device %s</h1>\n<p class=\"muted\">%s host; %s</p>\n", html(device).c_str(),
                html(status["host"]).c_str(), status["started"].get<bool>() ? "started" : "not started");
    out += "<nav><a href=\"#verdict\">verdict</a><a href=\"#registry\">registry</a><a href=\"#regions\">regions</a>"
           "<a href=\"#clients\">clients</a><a href=\"#heap-map\">heap map</a><a href=\"#timeline\">timeline</a>"
           "<a href=\"#decisions\">last decisions</a></nav>\n";
    out += verdict_section(violations, check_lines);
    // These three sections share one flex container, which lets them sit side by side when the
    // window is wide enough; the pictures below get the full width.
    out += "<div class=\"tables\">\n" + registry_section(status) + regions_section(s, status) + clients_section(status) +
           "</div>\n";
    out += "<section id=\"heap-map\"><h2>Heap map</h2>\n<div class=\"picture\">" + inline_svg(map_svg(device, s, chains)) +
           "</div></section>\n";
    // The timeline is drawn from the trace JSON, which is built here from the same state and
    // chains as the heap map.
    out += "<section id=\"timeline\"><h2>Timeline of the record of decisions</h2>\n<div class=\"picture\">" +
           inline_svg(trace_svg(trace_json(device, s, chains))) + "</div></section>\n";
    // A since of 0 asks for everything from event 1, so the lost count covers all events that the
    // ring has already overwritten.
    out += decisions_section(read_record(s.decisions, 0));
    return out + "</body></html>\n";
}

// Reads the device, checks it, and writes the page to the given path. The device lock is held only
// inside reader.copy; rendering and file output come after it.
int run_report_html(const global_options& options, const std::string& path) {
    // The default, reads_heaps::yes, is needed here: a reader of the state alone would throw when
    // asked for chains or given a function to run under the lock.
    const device_reader reader(options);
    const std::string& device = reader.device();
    device_copy copy;
    // Both lists are filled by the function handed to reader.copy, which runs after the state has
    // been copied, so the checker can be given that copy.
    std::vector<std::string> check_lines;
    std::vector<std::string> violations;
    // One lock over the copy and the library's checker, as the check command takes it.
    reader.copy(copy, copy_depth::buffers, true, [&] { violations = check_device(*copy.state, &check_lines); });
    // Done before the file is opened, so a device whose record cannot be read leaves an existing
    // report at that path untouched.
    require_record(device, *copy.state);
    const shared_state& s = *copy.state;
    const std::vector<chain_view>& chains = copy.chains;
    // From here on an older file at this path is emptied, even if writing the new page fails
    // later.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) throw tool_error(exit_usage, "cannot write " + path);
    file << report_html(device, s, chains, violations, check_lines);
    // Flushing before the success message brings out write errors, such as a full disk, that would
    // otherwise go unseen until the stream is closed.
    if (!file.flush()) throw tool_error(exit_usage, "cannot write " + path);
    std::printf("%s: the report of device %s (%s)\n", path.c_str(), device.c_str(),
                violations.empty() ? "sound" : strf("%zu violations", violations.size()).c_str());
    // Violations change the exit code only: the report has been written in full by then and can be
    // opened to see them.
    return violations.empty() ? exit_ok : exit_refused;
}

}  // namespace orvictl
