// orvictl trace and its picture on records that trip a timeline up: an idle gap, a stamp that
// goes back, a carve-out given back (with and without its registration still in the ring), and
// a full ring of loans, refusals and churn. The record is written by this process through the
// library; the stamps are set afterwards, each event signed again as its writer would.
#ifdef ORVICTL_PATH

#include <algorithm>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "heap_manager/decision_record.h"
#include "heap_manager/shared_state.h"
#include "orvictl_support.h"
#include "platform/platform.h"
#include "support/device.h"
#include "wce_orvi.h"

namespace {

using orvictl_test::describe;
using orvictl_test::orvictl;
using orvictl_test::tool_run;
using orvi_test::read_file;
using json = nlohmann::json;

class OrvictlTimeline : public orvi_test::DeviceTest {
protected:
    decision_ring& ring() { return shared_state_block->decisions; }

    // Stamps events `from` to `to` (sequence numbers) with `microseconds`, checked again.
    void stamp(uint64_t from, uint64_t to, uint64_t microseconds) {
        for (uint64_t seq = from; seq <= to; ++seq) {
            decision_event& event = ring().events[(seq - 1) % decision_ring_events];
            ASSERT_EQ(event.seq, seq);
            event.microseconds = microseconds;
            event.check = decision_check(event);
        }
    }

    // The trace document, and with `svg` its picture too.
    json trace(std::string* svg = nullptr) {
        const std::string path = "/tmp/orvictl_timeline_" + device();
        std::vector<std::string> args{"--system", device(), "trace", "--out", path + ".json"};
        if (svg != nullptr) args.insert(args.end(), {"--svg", path + ".svg"});
        const tool_run run = orvictl(args);
        EXPECT_EQ(run.code, 0) << describe(run);
        const json document = json::parse(read_file(path + ".json"), nullptr, false);
        if (svg != nullptr) *svg = read_file(path + ".svg");
        std::remove((path + ".json").c_str());
        std::remove((path + ".svg").c_str());
        return document;
    }
};

uint32_t refuse() { return orvi_malloc(64, 12); }  // no heap carries client 12's attribute

TEST_F(OrvictlTimeline, TicksStayInTheirOwnTickAndAStampThatGoesBackNeverWrapsASpan) {
    ASSERT_EQ(orvi_boot_init(), 1u);
    const uint64_t origin = ring().events[0].microseconds;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(refuse(), 0u);
    const uint64_t first_tick = ring().written;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(refuse(), 0u);
    const uint64_t after_gap = ring().written;
    ASSERT_EQ(refuse(), 0u);
    const uint64_t next_tick = ring().written;
    const uint32_t lent = orvi_malloc(0x1000, 3);  // the graphics heap
    ASSERT_NE(lent, 0u);
    const uint64_t lending = ring().written;
    orvi_free(lent);
    // 3 s idle after the first tick, then a tick of 4 ms; the loan stamped 2 s back, and its
    // return half a second further back still.
    stamp(1, first_tick, origin);
    stamp(first_tick + 1, after_gap, origin + 3000000);
    stamp(after_gap + 1, next_tick, origin + 3004000);
    stamp(next_tick + 1, lending, origin + 1000000);
    stamp(lending + 1, ring().written, origin + 500000);

    const json document = trace();
    ASSERT_TRUE(document.contains("traceEvents"));
    std::map<uint64_t, uint64_t> at;  // seq -> ts, of the events that carry their seq
    std::set<uint64_t> client_pids;
    uint64_t device_pid = 0;
    size_t spans = 0;
    for (const json& e : document["traceEvents"]) {
        for (const char* key : {"name", "cat", "ph", "ts", "pid", "tid"}) ASSERT_TRUE(e.contains(key)) << key << ": " << e.dump();
        EXPECT_FALSE(e["cat"].get<std::string>().empty()) << e.dump();
        ASSERT_TRUE(e["ts"].is_number_unsigned()) << e.dump();
        if (e["ph"] == "M" && e["name"] == "process_name") {
            const std::string name = e["args"]["name"];
            if (name.rfind("device ", 0) == 0) device_pid = e["pid"];
            else client_pids.insert(e["pid"].get<uint64_t>());
        }
        if (e["ph"] == "i") at[e["args"]["seq"]] = e["ts"];
        if (e["ph"] == "X") {
            spans += 1;
            EXPECT_LT(e["dur"].get<uint64_t>(), 1000000u) << "no wrap: " << e.dump();
            at[e["args"]["seq"]] = e["ts"];
            if (e["args"].contains("until_seq")) at[e["args"]["until_seq"]] = e["ts"].get<uint64_t>() + e["dur"].get<uint64_t>();
        }
    }
    EXPECT_EQ(spans, 1u);
    EXPECT_NE(device_pid, 0u);
    EXPECT_EQ(client_pids.count(device_pid), 0u) << "the device is a process apart from every client";
    EXPECT_EQ(client_pids.count(os_stamp_now().process), 1u);
    ASSERT_GE(at.size(), 8u);
    uint64_t before = 0;
    for (const auto& [seq, ts] : at) {
        EXPECT_GE(ts, before) << "#" << seq << " drawn before the event that came before it";
        before = ts;
        if (seq <= first_tick) {
            EXPECT_LT(ts, 4000u) << "#" << seq << " left its tick across the idle gap";
        } else if (seq <= after_gap) {
            EXPECT_GE(ts, 3000000u) << "#" << seq;
            EXPECT_LT(ts, 3004000u) << "#" << seq;
        } else if (seq <= next_tick) {
            EXPECT_GE(ts, 3004000u) << "#" << seq;
        }
    }
}

// The carve-out region is registered when it is first lent and removed when it is given back:
// its loans keep its name, whether its registration is still in the ring or lost to the wrap.
class OrvictlCarveOutGivenBack : public OrvictlTimeline, public ::testing::WithParamInterface<bool> {};

TEST_P(OrvictlCarveOutGivenBack, KeepsItsLoansAndItsName) {
    const bool wrapped = GetParam();
    ASSERT_EQ(orvi_boot_init(), 1u);
    uint32_t carved = orvi_malloc(0x1000, 2);
    ASSERT_NE(carved, 0u);
    if (wrapped) {
        for (uint32_t i = 0; i < decision_ring_events / 2 + 100; ++i) orvi_free(orvi_malloc(100, 4));
    } else {
        orvi_free(carved);
        carved = orvi_malloc(0x2000, 2);
        ASSERT_NE(carved, 0u);
    }
    orvi_free(carved);
    for (const heap_entry& entry : shared_state_block->registry) {
        ASSERT_NE(entry.start, shared_state_block->plan[plan_carve].base) << "the carve-out is still registered";
    }

    const json document = trace();
    ASSERT_EQ(document["otherData"]["lost"].get<uint64_t>() != 0, wrapped);
    std::map<std::string, uint64_t> last;  // counter -> its last value
    std::map<uint64_t, std::string> threads;
    std::vector<json> loans;
    for (const json& e : document["traceEvents"]) {
        if (e["ph"] == "C") last[e["name"]] = e["args"]["bytes"];
        if (e["ph"] == "M" && e["name"] == "thread_name") threads[e["tid"]] = e["args"]["name"];
        if (e["ph"] == "X") loans.push_back(e);
    }
    std::string carve_counter;
    for (const auto& [name, value] : last) {
        EXPECT_EQ(name.find("(free)"), std::string::npos) << name;
        if (name.find("carve-out region: bytes in use") != std::string::npos) carve_counter = name;
    }
    ASSERT_FALSE(carve_counter.empty()) << document.dump().substr(0, 3000);
    EXPECT_EQ(last[carve_counter], 0u);
    if (!wrapped) {
        ASSERT_EQ(loans.size(), 2u);
        for (const json& loan : loans) {
            EXPECT_EQ(loan["name"], "lent to client 2");
            EXPECT_EQ(threads[loan["tid"]], carve_counter.substr(0, carve_counter.find(':')) + " loans");
        }
        EXPECT_EQ(loans[1]["args"]["size"], 0x2000);
    }
}

INSTANTIATE_TEST_SUITE_P(Record, OrvictlCarveOutGivenBack, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "RegistrationLostToTheRing" : "WholeRecord";
                         });

// The picture's counter rows: name, and the points of its line, and where the row's zero and
// full levels lie (the text of its name sits 14 px below the row's top; the line runs from 6 px
// below the top, full, to 6 px above the bottom, zero).
struct counter_row {
    double zero = 0, full = 0;
    double highest = 1e9;  // the smallest y of its line: its highest point
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A counter row is three lines: its name and scale, a grid line, and its line of points (too
// long a line for std::regex, which recurses per character).
std::map<std::string, counter_row> counter_rows(const std::string& svg) {
    std::map<std::string, counter_row> rows;
    const std::vector<std::string> lines = lines_of(svg);
    static const std::regex label("^<text x=\"10\" y=\"([0-9.]+)\">([^<]*)</text><text class=\"scale\"");
    const std::string points_key = "points=\"";
    for (size_t i = 0; i + 2 < lines.size(); ++i) {
        std::smatch match;
        if (!std::regex_search(lines[i], match, label) || lines[i + 2].rfind("<polyline class=\"counter\"", 0) != 0) {
            continue;
        }
        counter_row& r = rows[match[2]];
        const double top = std::stod(match[1]) - 14;
        r.full = top + 6;
        r.zero = top + 34 - 6;
        const std::string& line = lines[i + 2];
        const size_t begin = line.find(points_key) + points_key.size();
        std::istringstream points(line.substr(begin, line.find('"', begin) - begin));
        double x = 0, y = 0;
        char comma = 0;
        while (points >> x >> comma >> y) r.highest = std::min(r.highest, y);
    }
    return rows;
}

double drawn_fraction(const counter_row& row) { return (row.zero - row.highest) / (row.zero - row.full); }

TEST_F(OrvictlTimeline, APictureOfAFullRingStaysReadable) {
    ASSERT_EQ(orvi_boot_init(), 1u);
    for (uint32_t i = 0; i < decision_ring_events / 2 + 300; ++i) orvi_free(orvi_malloc(100, 4));
    for (int i = 0; i < 300; ++i) {
        const uint32_t lent = orvi_malloc(0x1000, 3);
        ASSERT_NE(lent, 0u);
        ASSERT_EQ(refuse(), 0u);
        orvi_free(lent);
    }
    ASSERT_NE(orvi_malloc(0x20000, 0), 0u);  // the most any client holds
    ASSERT_NE(orvi_malloc(0x10000, 1), 0u);  // half of that
    const uint64_t lost = ring().written - decision_ring_events;

    std::string svg;
    const json document = trace(&svg);
    ASSERT_EQ(document["otherData"]["lost"].get<uint64_t>(), lost);
    EXPECT_NE(svg.find(std::to_string(lost) + " earlier decisions lost to the ring"), std::string::npos)
        << svg.substr(0, 1500);

    // Rows of one kind on one scale: clients on the most a client held, a heap on its size.
    const std::map<std::string, counter_row> rows = counter_rows(svg);
    ASSERT_TRUE(rows.count("client 0: bytes held") && rows.count("client 1: bytes held")) << svg.substr(0, 3000);
    EXPECT_NEAR(drawn_fraction(rows.at("client 0: bytes held")), 1.0, 0.05);
    EXPECT_NEAR(drawn_fraction(rows.at("client 1: bytes held")), 0.5, 0.05);
    const std::string heap1 = "slot 0 HEAP1 general heap: bytes in use";
    ASSERT_TRUE(rows.count(heap1));
    const double heap1_used = static_cast<double>(shared_state_block->registry[0].heap.max_used);
    EXPECT_NEAR(drawn_fraction(rows.at(heap1)), heap1_used / shared_state_block->registry[0].size, 0.05)
        << "a few KB of a 6 MB heap are drawn low";

    // Labels inside the picture; a loan's label inside its span, none over another.
    std::smatch size;
    ASSERT_TRUE(std::regex_search(svg, size, std::regex("<svg [^>]*width=\"([0-9.]+)\"")));
    const double width = std::stod(size[1]);
    const std::vector<std::string> lines = lines_of(svg);
    std::smatch grid;  // the plot starts where the rows' grid lines do, the first one at its top
    ASSERT_TRUE(std::regex_search(svg, grid, std::regex("<line x1=\"([0-9.]+)\" x2=\"[0-9.]+\" y1=\"([0-9.]+)\"")));
    const double plot_left = std::stod(grid[1]), plot_top = std::stod(grid[2]);
    static const std::regex text("<text[^>]* x=\"([0-9.]+)\" y=\"([0-9.]+)\"[^>]*>([^<]*)</text>");
    for (const std::string& line : lines) {
      for (std::sregex_iterator at(line.begin(), line.end(), text), end; at != end; ++at) {
        const double x = std::stod((*at)[1]);
        const std::string anchor = (*at)[0].str().find("text-anchor=\"end\"") != std::string::npos ? "end" : "start";
        const double text_end = x + 6.2 * static_cast<double>((*at)[3].length());
        if (anchor == "start") {
            EXPECT_LE(text_end, width) << (*at)[0];
        }
        if (x < plot_left && std::stod((*at)[2]) > plot_top) {
            EXPECT_LE(text_end, plot_left) << "a row's label runs into the plot: " << (*at)[0];
        }
        EXPECT_GE(x, 0.0) << (*at)[0];
      }
    }
    // A loan is a line of its rect, followed by a line of its label when it has one.
    static const std::regex loan("^<rect class=\"loan\" x=\"([0-9.]+)\" y=\"([0-9.]+)\" width=\"([0-9.]+)\"");
    static const std::regex loan_label("^<text class=\"loan-label\" x=\"([0-9.]+)\"[^>]*>([^<]*)</text>");
    std::map<std::string, double> label_end;  // per row: where the last label ends
    size_t drawn = 0;
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        std::smatch rect, label;
        if (!std::regex_search(lines[i], rect, loan)) continue;
        drawn += 1;
        if (!std::regex_search(lines[i + 1], label, loan_label)) continue;
        const double from = std::stod(rect[1]), to = from + std::stod(rect[3]);
        const double x = std::stod(label[1]), text_end = x + 6.2 * static_cast<double>(label[2].length());
        EXPECT_GE(x, from);
        EXPECT_LE(text_end, to) << lines[i + 1];
        EXPECT_GE(x, label_end[rect[2]]) << "labels overlap: " << lines[i + 1];
        label_end[rect[2]] = text_end;
    }
    size_t spans = 0, instants = 0;
    for (const json& e : document["traceEvents"]) {
        spans += e["ph"] == "X" ? 1 : 0;
        instants += e["ph"] == "i" ? 1 : 0;
    }
    EXPECT_EQ(drawn, spans);
    // The instants counted per column, each counted once: a few bars, not a band of markers.
    static const std::regex column("^<rect class=\"instants\"[^>]*><title>([0-9]+) event");
    size_t columns = 0, counted = 0;
    for (const std::string& line : lines) {
        std::smatch match;
        if (!std::regex_search(line, match, column)) continue;
        columns += 1;
        counted += std::stoul(match[1]);
    }
    EXPECT_GT(instants, 250u);
    EXPECT_EQ(counted, instants);
    EXPECT_LE(columns, 180u) << "one bar per 4 px column of the 720 px plot at most";
}

}  // namespace

#endif  // ORVICTL_PATH
