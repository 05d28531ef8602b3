// trace --out FILE: the record of decisions as a trace-event JSON document, which Perfetto's UI
// and Chrome's trace viewer open as it is. The device is process 0 of the trace: a counter track
// per heap (bytes in use; for a general heap also its largest free run) and per client (bytes
// held), and one thread per exclusive region whose loans are spans. Refusals, bad releases,
// recoveries and repairs are instant events on the thread that decided them.
//
// Times are the events' stamps, spread within each tick of the system clock (see
// spread_over_ticks). Bytes in use and bytes held come from the events themselves. A general heap's largest free
// run is worked out backwards from its block chain as it stands now, undoing the record's
// allocations and releases one by one; a heap reshaped within the record's span is drawn with
// its present extent.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <tuple>

#include "commands.h"
#include "reading.h"
#include "device.h"
#include "heap_manager/heap_frame.h"
#include "record.h"
#include "text.h"

namespace orvictl {

namespace {

using json = nlohmann::ordered_json;

constexpr uint32_t device_pid = 0;
constexpr uint32_t loan_tid_base = 100;  // thread of the exclusive region in slot N: 100 + N

json counter(const std::string& name, uint64_t ts, uint64_t value) {
    return {{"name", name}, {"ph", "C"}, {"ts", ts}, {"pid", device_pid}, {"tid", 0},
            {"args", {{"bytes", value}}}};
}

json metadata(const char* what, uint32_t pid, uint32_t tid, const std::string& name) {
    return {{"name", what}, {"ph", "M"}, {"pid", pid}, {"tid", tid}, {"args", {{"name", name}}}};
}

std::string heap_label(const shared_state& s, uint32_t slot) {
    return strf("slot %u %s", slot, heap_name(s, s.registry[slot]).c_str());
}

// The blocks in use of a general heap, by their start, for the walk backwards.
struct heap_blocks {
    uint32_t start = 0;
    uint32_t end = 0;
    std::map<uint32_t, uint32_t> used;  // block start -> block size

    uint32_t largest_free_run() const {
        uint32_t largest = 0;
        uint32_t from = start;
        for (const auto& [block, size] : used) {
            if (block > from && block - from > largest) largest = block - from;
            if (block + size > from) from = block + size;
        }
        if (end > from && end - from > largest) largest = end - from;
        return largest;
    }
};

// The library stamps events with the system's tick, a few milliseconds apart. So that a viewer
// keeps them apart and in their order, the events of one tick are spread evenly over it (to the
// next tick seen, or over a millisecond after the last one): times from `origin`, in µs.
std::vector<uint64_t> spread_over_ticks(const std::vector<decision_event>& events, uint64_t origin) {
    std::vector<uint64_t> times(events.size());
    for (size_t first = 0; first < events.size();) {
        size_t end = first;
        while (end < events.size() && events[end].microseconds == events[first].microseconds) ++end;
        const uint64_t tick = events[first].microseconds - origin;
        const uint64_t span = end < events.size() && events[end].microseconds > events[first].microseconds
                                  ? events[end].microseconds - events[first].microseconds
                                  : 1000;
        for (size_t i = first; i < end; ++i) times[i] = tick + (i - first) * span / (end - first);
        first = end;
    }
    return times;
}

bool is_loan(const shared_state& s, uint32_t slot) {
    const heap_kind kind = slot < heap_slots ? kind_of(s.registry[slot]) : heap_kind::unknown;
    return kind == heap_kind::graphics || kind == heap_kind::carve_out ||
           kind == heap_kind::internal_memory;
}

}  // namespace

json trace_json(const std::string& device, const shared_state& s, const std::vector<chain_view>& chains) {
    const record_read read = read_record(s.decisions, 0);
    const std::vector<decision_event>& events = read.events;
    const uint64_t origin = events.empty() ? 0 : events.front().microseconds;
    const std::vector<uint64_t> times = spread_over_ticks(events, origin);
    const auto ts = [&](const decision_event& e) { return times[static_cast<size_t>(&e - events.data())]; };
    const uint64_t last_ts = events.empty() ? 0 : ts(events.back());

    json out = json::array();
    out.push_back(metadata("process_name", device_pid, 0, "device " + device));
    std::map<uint32_t, bool> processes;
    for (const decision_event& e : events) processes[e.process] = true;
    for (const auto& [pid, unused] : processes) {
        out.push_back(metadata("process_name", pid, 0, strf("client process %u", pid)));
    }

    // Heaps: bytes in use from the events; the largest free run walked back from now.
    std::map<uint32_t, heap_blocks> general;
    for (const chain_view& chain : chains) {
        heap_blocks& blocks = general[chain.slot];
        const mem_heap& heap = s.registry[chain.slot].heap;
        blocks.start = heap.start_block;
        blocks.end = heap.start_block + heap.total_bytes;
        for (const block_view& b : chain.blocks) {
            if (b.role != block_role::free) blocks.used[b.block] = b.header.size;
        }
    }
    std::vector<json> runs;  // newest first
    std::map<uint32_t, bool> slot_seen, client_seen;
    for (auto e = events.rbegin(); e != events.rend(); ++e) {
        const decision_text& text = decision_texts[e->kind];
        const bool lends = text.klass == class_allocation, gives = text.klass == class_release;
        if (!lends && !gives) continue;
        const auto found = general.find(e->fields.slot);
        if (found == general.end()) continue;
        heap_blocks& blocks = found->second;
        runs.push_back(counter(heap_label(s, e->fields.slot) + ": largest free run", ts(*e),
                               blocks.largest_free_run()));
        const uint32_t block = e->fields.address - buffer_offset;
        if (lends) {
            blocks.used.erase(block);
        } else if (e->fields.extra[0] != 0) {
            blocks.used[block] = e->fields.extra[0];
        }
    }
    // Before the first event, as the walk back left them.
    for (const auto& [slot, blocks] : general) {
        out.push_back(counter(heap_label(s, slot) + ": largest free run", 0, blocks.largest_free_run()));
    }
    for (auto run = runs.rbegin(); run != runs.rend(); ++run) out.push_back(*run);

    std::map<uint32_t, const decision_event*> open_loans;  // slot -> the loan's event
    for (const decision_event& e : events) {
        const decision_text& text = decision_texts[e.kind];
        const decision_fields& f = e.fields;
        if (text.klass == class_allocation || text.klass == class_release) {
            const bool lends = text.klass == class_allocation;
            const bool loan = is_loan(s, f.slot);
            const uint32_t in_use = loan ? (lends ? f.size : 0) : f.extra[1];
            if (f.slot < heap_slots) {
                out.push_back(counter(heap_label(s, f.slot) + ": bytes in use", ts(e), in_use));
                slot_seen[f.slot] = true;
            }
            if (f.id < client_ids) {
                if (!client_seen[f.id]) {
                    // Before its first event, the client held what that event did not change.
                    const uint64_t before = lends ? f.extra[2] - f.size : uint64_t{f.extra[2]} + f.size;
                    out.push_back(counter(strf("client %u: bytes held", f.id), 0, before));
                    client_seen[f.id] = true;
                }
                out.push_back(counter(strf("client %u: bytes held", f.id), ts(e), f.extra[2]));
            }
            if (loan && lends) open_loans[f.slot] = &e;
            if (loan && !lends && open_loans.count(f.slot) != 0) {
                const decision_event& from = *open_loans[f.slot];
                out.push_back({{"name", strf("lent to client %u", from.fields.id)},
                               {"ph", "X"}, {"ts", ts(from)}, {"dur", ts(e) - ts(from)},
                               {"pid", device_pid}, {"tid", loan_tid_base + f.slot},
                               {"args", {{"size", from.fields.size}, {"seq", from.seq}, {"until_seq", e.seq}}}});
                open_loans.erase(f.slot);
            }
            continue;
        }
        if (e.kind == decision_repair_used_bytes && f.slot < heap_slots) {
            out.push_back(counter(heap_label(s, f.slot) + ": bytes in use", ts(e), f.size));
            slot_seen[f.slot] = true;
        }
        if (e.kind == decision_repair_total && f.id < client_ids) {
            out.push_back(counter(strf("client %u: bytes held", f.id), ts(e), f.size));
            client_seen[f.id] = true;
        }
        if (text.klass == class_note) continue;
        std::string words = event_text(e);
        while (!words.empty() && (words.back() == '\n' || words.back() == '\r')) words.pop_back();
        out.push_back({{"name", strf("%s: %s", class_name(e.kind), kind_name(e.kind))},
                       {"ph", "i"}, {"s", "t"}, {"ts", ts(e)}, {"pid", e.process}, {"tid", e.thread},
                       {"args", {{"seq", e.seq}, {"text", words}}}});
    }
    // Loans still open run to the last event.
    for (const auto& [slot, from] : open_loans) {
        out.push_back({{"name", strf("lent to client %u", from->fields.id)},
                       {"ph", "X"}, {"ts", ts(*from)}, {"dur", last_ts - ts(*from)},
                       {"pid", device_pid}, {"tid", loan_tid_base + slot},
                       {"args", {{"size", from->fields.size}, {"seq", from->seq}, {"open", true}}}});
    }
    // Heaps and clients that the record shows no change of: as they stand, over the whole span.
    for (uint32_t slot = 0; slot < heap_slots; ++slot) {
        const heap_kind kind = kind_of(s.registry[slot]);
        if (kind == heap_kind::free_slot || kind == heap_kind::unknown) continue;
        if (is_loan(s, slot)) {
            out.push_back(metadata("thread_name", device_pid, loan_tid_base + slot,
                                   heap_label(s, slot) + " loans"));
        }
        if (slot_seen[slot]) continue;
        const uint32_t in_use = kind == heap_kind::general ? s.registry[slot].heap.used_bytes
                                : kind == heap_kind::graphics ? s.plan[plan_graphics].used_bytes
                                : kind == heap_kind::carve_out ? s.plan[plan_carve].used_bytes
                                                               : s.plan[plan_imem].used_bytes;
        out.push_back(counter(heap_label(s, slot) + ": bytes in use", 0, in_use));
        out.push_back(counter(heap_label(s, slot) + ": bytes in use", last_ts, in_use));
    }
    for (uint32_t id = 0; id < client_ids; ++id) {
        if (client_seen[id] || s.id_total[id] == 0) continue;
        out.push_back(counter(strf("client %u: bytes held", id), 0, s.id_total[id]));
        out.push_back(counter(strf("client %u: bytes held", id), last_ts, s.id_total[id]));
    }
    return {{"traceEvents", out},
            {"displayTimeUnit", "ms"},
            {"otherData", {{"device", device},
                           {"origin_time", event_time(origin)},
                           {"origin_us", origin},
                           {"events", events.size()},
                           {"written", read.written},
                           {"lost", read.lost},
                           {"damaged", read.damaged}}}};
}

namespace {

std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '"') out += "&quot;";
        else if (c != '\r' && c != '\n') out += c;
    }
    return out;
}

}  // namespace

std::string trace_svg(const json& trace) {
    constexpr double label_width = 250, plot_width = 720, row = 34, top = 40;
    std::map<std::string, std::vector<std::pair<uint64_t, uint64_t>>> counters;
    std::map<uint64_t, std::vector<const json*>> spans;  // by thread
    std::vector<const json*> instants;
    std::map<uint64_t, std::string> thread_names;
    uint64_t end = 1;
    for (const json& e : trace["traceEvents"]) {
        const std::string ph = e["ph"];
        if (ph == "M") {
            if (e["name"] == "thread_name") thread_names[e["tid"].get<uint64_t>()] = e["args"]["name"];
            continue;
        }
        const uint64_t ts = e["ts"];
        end = std::max(end, ts + (ph == "X" ? e["dur"].get<uint64_t>() : 0));
        if (ph == "C") counters[e["name"]].emplace_back(ts, e["args"]["bytes"].get<uint64_t>());
        if (ph == "X") spans[e["tid"].get<uint64_t>()].push_back(&e);
        if (ph == "i") instants.push_back(&e);
    }
    const auto x = [&](uint64_t ts) { return label_width + plot_width * static_cast<double>(ts) / static_cast<double>(end); };
    const size_t rows = counters.size() + spans.size() + 1;
    const double height = top + row * static_cast<double>(rows) + 40;
    std::string out = strf("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
                           "font-family=\"sans-serif\" font-size=\"11\">\n",
                           label_width + plot_width + 20, height);
    out += strf("<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n<text x=\"10\" y=\"22\" "
                "font-size=\"14\" font-weight=\"bold\">%s: %zu decisions over %.1f ms</text>\n",
                escaped("device " + trace["otherData"]["device"].get<std::string>()).c_str(),
                trace["otherData"]["events"].get<size_t>(), static_cast<double>(end) / 1000.0);
    // The heaps' rows first, then the clients', each by number.
    std::vector<std::string> names;
    for (const auto& [name, points] : counters) names.push_back(name);
    const auto order = [](const std::string& name) {
        const bool client = name.rfind("client ", 0) == 0;
        return std::make_tuple(client, std::stoul(name.substr(name.find(' ') + 1)), name);
    };
    std::stable_sort(names.begin(), names.end(),
                     [&](const std::string& a, const std::string& b) { return order(a) < order(b); });
    double y = top;
    for (const std::string& name : names) {
        std::vector<std::pair<uint64_t, uint64_t>>& points = counters[name];
        std::stable_sort(points.begin(), points.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        uint64_t most = 1;
        for (const auto& point : points) most = std::max(most, point.second);
        const auto level = [&](uint64_t value) { return y + row - 6 - (row - 12) * static_cast<double>(value) / static_cast<double>(most); };
        std::string steps;
        double last = level(points.front().second);
        steps += strf("%.1f,%.1f", x(points.front().first), last);
        for (const auto& [ts, value] : points) {
            steps += strf(" %.1f,%.1f %.1f,%.1f", x(ts), last, x(ts), level(value));
            last = level(value);
        }
        steps += strf(" %.1f,%.1f", x(end), last);
        const bool free_run = name.find("largest free run") != std::string::npos;
        const bool client = name.rfind("client ", 0) == 0;
        out += strf("<text x=\"10\" y=\"%.1f\">%s</text><text x=\"10\" y=\"%.1f\" fill=\"#777\">up to %s</text>\n",
                    y + 14, escaped(name).c_str(), y + 27, human_size(most).c_str());
        out += strf("<polyline fill=\"none\" stroke=\"%s\" stroke-width=\"1.5\" points=\"%s\"/>\n",
                    free_run ? "#2a9d8f" : client ? "#e76f51" : "#264653", steps.c_str());
        out += strf("<line x1=\"%.0f\" x2=\"%.0f\" y1=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>\n", label_width,
                    label_width + plot_width, y + row, y + row);
        y += row;
    }
    for (const auto& [tid, loans] : spans) {
        out += strf("<text x=\"10\" y=\"%.1f\">%s</text>\n", y + 20, escaped(thread_names[tid]).c_str());
        for (const json* loan : loans) {
            const double from = x((*loan)["ts"]), to = x((*loan)["ts"].get<uint64_t>() + (*loan)["dur"].get<uint64_t>());
            out += strf("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.0f\" fill=\"#e9c46a\"><title>%s</title></rect>"
                        "<text x=\"%.1f\" y=\"%.1f\">%s</text>\n",
                        from, y + 6, std::max(to - from, 2.0), row - 12, escaped((*loan)["name"]).c_str(), from + 3,
                        y + 21, escaped((*loan)["name"]).c_str());
        }
        y += row;
    }
    out += strf("<text x=\"10\" y=\"%.1f\">refusals, bad releases, recoveries, repairs</text>\n", y + 20);
    for (const json* instant : instants) {
        const double at = x((*instant)["ts"]);
        out += strf("<path d=\"M%.1f %.1f l5 10 h-10 z\" fill=\"#d62828\"><title>%s</title></path>\n", at, y + 10,
                    escaped((*instant)["args"]["text"]).c_str());
    }
    y += row;
    for (int tick = 0; tick <= 4; ++tick) {
        const uint64_t ts = end * static_cast<uint64_t>(tick) / 4;
        out += strf("<line x1=\"%.1f\" x2=\"%.1f\" y1=\"%.0f\" y2=\"%.1f\" stroke=\"#bbb\"/>"
                    "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%.1f ms</text>\n",
                    x(ts), x(ts), top, y + 4, x(ts), y + 18, static_cast<double>(ts) / 1000.0);
    }
    return out + "</svg>\n";
}

int run_trace(const global_options& options, const std::string& path, const std::string& svg_path) {
    const device_reader reader(options);
    const std::string& device = reader.device();
    device_copy copy;
    reader.copy(copy, copy_depth::buffers);
    require_record(device, *copy.state);
    const json trace = trace_json(device, *copy.state, copy.chains);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) throw tool_error(exit_usage, "cannot write " + path);
    file << trace.dump() << "\n";
    if (!file.flush()) throw tool_error(exit_usage, "cannot write " + path);
    if (!svg_path.empty()) {
        std::ofstream picture(svg_path, std::ios::binary | std::ios::trunc);
        picture << trace_svg(trace);
        if (!picture.flush()) throw tool_error(exit_usage, "cannot write " + svg_path);
    }
    const json& other = trace["otherData"];
    std::printf("%s: %zu trace events from %llu decisions of device %s (%llu lost to the ring, %llu damaged)\n",
                path.c_str(), trace["traceEvents"].size(),
                static_cast<unsigned long long>(other["events"].get<uint64_t>()), device.c_str(),
                static_cast<unsigned long long>(other["lost"].get<uint64_t>()),
                static_cast<unsigned long long>(other["damaged"].get<uint64_t>()));
    return exit_ok;
}

}  // namespace orvictl
