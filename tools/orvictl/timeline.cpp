// trace --svg FILE: the trace document drawn as a timeline, one row per counter track, per
// exclusive region's loans, and one for the instant events. Readable also on a full ring:
// - a heap's rows are drawn on the heap's size, every client's row on one scale (the most any
//   client held), so rows of one kind compare at a glance;
// - a loan is labelled only inside its span, where the label fits;
// - the instant events are counted per column of the plot, as bars, rather than drawn one
//   marker each over the other;
// - the events lost to the ring (and the damaged ones skipped) are said above the plot.
#include <algorithm>
#include <map>
#include <tuple>

#include "commands.h"
#include "text.h"

namespace orvictl {

namespace {

using json = nlohmann::ordered_json;

constexpr double label_width = 290, plot_width = 720, right_margin = 20, row = 34, top = 62;
constexpr double plot_left = label_width, plot_right = label_width + plot_width;
constexpr double char_width = 6.2;  // of the 11-pixel sans-serif font, wide enough for its digits
constexpr double bin_width = 4;     // pixels of the instant events' columns
constexpr size_t shown_texts = 3;   // instant events named in the title of a column

// A text of the picture on one line.
std::string escaped(const std::string& text) { return escape_markup(text, "\r\n"); }

bool is_client(const std::string& name) { return name.rfind("client ", 0) == 0; }

// The heaps' rows first, by slot, then the clients', by id.
auto row_order(const std::string& name) {
    return std::make_tuple(is_client(name), std::stoul(name.substr(name.find(' ') + 1)), name);
}

const char* class_colour(const std::string& category) {
    if (category == "refusal") return "#d62828";
    if (category == "bad_release") return "#7b2cbf";
    if (category == "recovery") return "#f77f00";
    return "#6c757d";  // repair
}

}  // namespace

std::string trace_svg(const json& trace) {
    using points = std::vector<std::pair<uint64_t, uint64_t>>;
    std::map<std::string, points> counters;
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
    const json& other = trace["otherData"];
    const auto x = [&](uint64_t ts) {
        return plot_left + plot_width * static_cast<double>(std::min(ts, end)) / static_cast<double>(end);
    };
    const size_t rows = counters.size() + spans.size() + 1;
    const double height = top + row * static_cast<double>(rows) + 40;
    std::string out = strf("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
                           "font-family=\"sans-serif\" font-size=\"11\">\n",
                           plot_right + right_margin, height);
    out += strf("<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n<text x=\"10\" y=\"20\" "
                "font-size=\"14\" font-weight=\"bold\">%s: %zu decisions over %.1f ms</text>\n",
                escaped("device " + other["device"].get<std::string>()).c_str(),
                other["events"].get<size_t>(), static_cast<double>(end) / 1000.0);
    const uint64_t lost = other["lost"], damaged = other["damaged"], written = other["written"];
    std::string kept = lost == 0 ? strf("every decision since the device was made (#1 to #%llu)",
                                        static_cast<unsigned long long>(written))
                                 : strf("%llu earlier decisions lost to the ring, which keeps #%llu to #%llu",
                                        static_cast<unsigned long long>(lost),
                                        static_cast<unsigned long long>(other.value("first_seq", lost + 1)),
                                        static_cast<unsigned long long>(written));
    if (damaged != 0) kept += strf("; %llu damaged, skipped", static_cast<unsigned long long>(damaged));
    out += strf("<text class=\"kept\" x=\"10\" y=\"38\" fill=\"%s\">%s</text>\n", lost != 0 ? "#d62828" : "#555",
                escaped(kept).c_str());

    std::vector<std::string> names;
    uint64_t client_scale = 1;  // one scale for every client: the most any of them held
    for (auto& [name, track] : counters) {
        names.push_back(name);
        std::stable_sort(track.begin(), track.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        if (!is_client(name)) continue;
        for (const auto& point : track) client_scale = std::max(client_scale, point.second);
    }
    std::stable_sort(names.begin(), names.end(),
                     [](const std::string& a, const std::string& b) { return row_order(a) < row_order(b); });
    const json sizes = other.value("heap_sizes", json::object());
    double y = top;
    for (const std::string& name : names) {
        const points& track = counters[name];
        uint64_t peak = 0;
        for (const auto& point : track) peak = std::max(peak, point.second);
        const std::string heap = name.substr(0, name.find(": "));
        const uint64_t heap_size = sizes.value(heap, uint64_t{0});
        const uint64_t scale = is_client(name) ? client_scale : std::max<uint64_t>(heap_size != 0 ? heap_size : peak, 1);
        const auto level = [&](uint64_t value) {
            return y + row - 6 - (row - 12) * static_cast<double>(std::min(value, scale)) / static_cast<double>(scale);
        };
        double last = level(track.front().second);
        std::string steps = strf("%.1f,%.1f", x(track.front().first), last);
        for (const auto& [ts, value] : track) {
            steps += strf(" %.1f,%.1f %.1f,%.1f", x(ts), last, x(ts), level(value));
            last = level(value);
        }
        steps += strf(" %.1f,%.1f", plot_right, last);
        const bool free_run = name.find("largest free run") != std::string::npos;
        const std::string scale_words = is_client(name)
                                            ? strf("peak %s; scale %s (all clients)",
                                                   human_size(peak).c_str(), human_size(scale).c_str())
                                            : strf("peak %s of the heap's %s", human_size(peak).c_str(),
                                                   human_size(scale).c_str());
        out += strf("<text x=\"10\" y=\"%.1f\">%s</text><text class=\"scale\" x=\"10\" y=\"%.1f\" fill=\"#777\">%s</text>\n",
                    y + 14, escaped(name).c_str(), y + 27, escaped(scale_words).c_str());
        out += strf("<line x1=\"%.0f\" x2=\"%.0f\" y1=\"%.1f\" y2=\"%.1f\" stroke=\"#eee\"/>\n", plot_left, plot_right,
                    y + 6, y + 6);
        out += strf("<polyline class=\"counter\" fill=\"none\" stroke=\"%s\" stroke-width=\"1.5\" points=\"%s\"/>\n",
                    free_run ? "#2a9d8f" : is_client(name) ? "#e76f51" : "#264653", steps.c_str());
        out += strf("<line x1=\"%.0f\" x2=\"%.0f\" y1=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>\n", plot_left, plot_right,
                    y + row, y + row);
        y += row;
    }
    for (const auto& [tid, loans] : spans) {
        out += strf("<text x=\"10\" y=\"%.1f\">%s</text><text class=\"scale\" x=\"10\" y=\"%.1f\" fill=\"#777\">%zu loan%s</text>\n",
                    y + 14, escaped(thread_names[tid]).c_str(), y + 27, loans.size(), loans.size() == 1 ? "" : "s");
        for (const json* loan : loans) {
            const uint64_t from_ts = (*loan)["ts"];
            const double from = x(from_ts), to = x(from_ts + (*loan)["dur"].get<uint64_t>());
            const double width = std::max(to - from, 2.0);
            const std::string name = (*loan)["name"];
            out += strf("<rect class=\"loan\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.0f\" fill=\"#e9c46a\" "
                        "stroke=\"#b08a2e\" stroke-width=\"0.5\"><title>%s, %s</title></rect>\n",
                        from, y + 6, std::min(width, plot_right - from), row - 12, escaped(name).c_str(),
                        human_size((*loan)["args"]["size"].get<uint64_t>()).c_str());
            // Loans of one region follow each other, so labels kept inside their spans never meet.
            if (static_cast<double>(name.size()) * char_width + 6 <= width) {
                out += strf("<text class=\"loan-label\" x=\"%.1f\" y=\"%.1f\">%s</text>\n", from + 3, y + 21,
                            escaped(name).c_str());
            }
        }
        y += row;
    }
    // The instant events, counted per column; a column's bar is as tall as its count is of the
    // fullest column's, and has the colour of its most frequent kind.
    struct column {
        std::map<std::string, size_t> by_class;
        std::vector<std::string> texts;
        size_t count = 0;
    };
    std::map<size_t, column> columns;
    for (const json* instant : instants) {
        column& c = columns[static_cast<size_t>((x((*instant)["ts"]) - plot_left) / bin_width)];
        c.count += 1;
        c.by_class[(*instant)["cat"]] += 1;
        if (c.texts.size() < shown_texts) c.texts.push_back((*instant)["args"]["text"]);
    }
    size_t fullest = 1;
    for (const auto& [at, c] : columns) fullest = std::max(fullest, c.count);
    out += strf("<text x=\"10\" y=\"%.1f\">refusals, bad releases, recoveries, repairs</text>"
                "<text class=\"scale\" x=\"10\" y=\"%.1f\" fill=\"#777\">%zu event%s, up to %zu in %.0f px</text>\n",
                y + 14, y + 27, instants.size(), instants.size() == 1 ? "" : "s", fullest, bin_width);
    for (const auto& [at, c] : columns) {
        const auto most = std::max_element(c.by_class.begin(), c.by_class.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
        std::string title = strf("%zu event%s", c.count, c.count == 1 ? "" : "s");
        for (const std::string& text : c.texts) title += ": " + text;
        if (c.count > c.texts.size()) title += " ...";
        const double bar = std::max(2.0, (row - 10) * static_cast<double>(c.count) / static_cast<double>(fullest));
        out += strf("<rect class=\"instants\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"%s\">"
                    "<title>%s</title></rect>\n",
                    std::min(plot_left + static_cast<double>(at) * bin_width, plot_right - bin_width), y + row - 4 - bar,
                    bin_width - 1, bar, class_colour(most->first), escaped(title).c_str());
    }
    y += row;
    for (int tick = 0; tick <= 4; ++tick) {
        const uint64_t ts = end * static_cast<uint64_t>(tick) / 4;
        const char* anchor = tick == 0 ? "start" : tick == 4 ? "end" : "middle";
        out += strf("<line x1=\"%.1f\" x2=\"%.1f\" y1=\"%.0f\" y2=\"%.1f\" stroke=\"#bbb\"/>"
                    "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"%s\">%.1f ms</text>\n",
                    x(ts), x(ts), top, y + 4, x(ts), y + 18, anchor, static_cast<double>(ts) / 1000.0);
    }
    return out + "</svg>\n";
}

}  // namespace orvictl
