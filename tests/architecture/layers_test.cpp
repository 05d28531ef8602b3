// The library's folders are its layers, and every include points down: a file may include only
// its own layer and the layers below it. Files of one module (x.h and x.cpp) count as one node,
// and no module may reach itself again through the includes of other modules.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Layers from the bottom up. A host folder (platform/linux, platform/win32) is the platform
// layer as well, but only it may include its own files, and no layer above names a host. What
// the hosts that play the device share (platform/host_common) every host folder may include,
// and it includes no host folder. The hosts' own controls (platform/host.h: attach, power
// cycle, ...) belong to the hosts alone: each host implements them, and of the library's layers
// only inspection may use them. The device's memory map (platform/memory_map.h) is the platform
// layer's, for the core and the hosts alike.
struct layer_rule {
    const char* layer;
    std::vector<const char*> may_include;  // besides itself
};
const std::vector<layer_rule> layer_rules = {
    {"platform", {}},
    {"common", {"platform"}},  // address.h and debug_line.h, at the root of src/
    {"error_report", {"common", "platform"}},
    {"heap_engine", {"common", "platform"}},
    {"heap_manager", {"heap_engine", "common", "platform"}},
    {"regions", {"heap_manager", "heap_engine", "error_report", "common", "platform"}},
    {"inspection", {"heap_manager", "heap_engine", "common", "platform", "host"}},
    {"boundary",
     {"regions", "heap_manager", "heap_engine", "error_report", "common", "platform", "public"}},
};

const fs::path source_root = fs::path(ORVI_SOURCE_DIR) / "src";

// The hosts' controls, shared by every host folder.
constexpr const char* host_controls = "platform/host.h";
// The code that the host folders share.
constexpr const char* shared_host_folder = "platform/host_common";

// The layer of a path relative to src/: its first folder, "common" at the root, "host" for a
// host folder of the platform and for the hosts' controls, "public" for the client header.
std::string layer_of(const std::string& relative) {
    if (relative == "wce_orvi.h") return "public";
    if (relative == host_controls) return "host";
    const size_t slash = relative.find('/');
    if (slash == std::string::npos) return "common";
    const std::string first = relative.substr(0, slash);
    if (first == "platform" && relative.find('/', slash + 1) != std::string::npos) return "host";
    return first;
}

// The host folder of a path in one ("platform/linux"), or "" (also for the hosts' controls).
std::string host_of(const std::string& relative) {
    if (layer_of(relative) != "host" || relative == host_controls) return "";
    return relative.substr(0, relative.find('/', std::string("platform/").size()));
}

bool may_include(const std::string& from, const std::string& to) {
    const std::string from_layer = layer_of(from);
    const std::string to_layer = layer_of(to);
    if (from_layer == "host") {
        return to_layer == "platform" || to == host_controls ||
               (to_layer == "host" &&
                (host_of(to) == host_of(from) || host_of(to) == shared_host_folder));
    }
    // Above the platform, a host is reached through its controls alone.
    if (to_layer == "host" && to != host_controls) return false;
    if (from_layer == to_layer) return true;
    for (const layer_rule& rule : layer_rules) {
        if (rule.layer != from_layer) continue;
        return std::find(rule.may_include.begin(), rule.may_include.end(), to_layer) !=
               rule.may_include.end();
    }
    return false;
}

struct include_edge {
    std::string from;  // relative to src/
    std::string to;
    int line;
};

// Every quoted include of every source file under src/.
std::vector<include_edge> source_includes() {
    static const std::regex include_line(R"re(^\s*#\s*include\s*"([^"]+)")re");
    std::vector<include_edge> edges;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(source_root)) {
        const std::string extension = entry.path().extension().string();
        if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp")) continue;
        const std::string from = entry.path().lexically_relative(source_root).generic_string();
        std::ifstream file(entry.path());
        std::string text;
        int line = 0;
        while (std::getline(file, text)) {
            ++line;
            std::smatch match;
            if (std::regex_search(text, match, include_line)) edges.push_back({from, match[1], line});
        }
    }
    return edges;
}

std::string module_of(const std::string& relative) {
    return relative.substr(0, relative.rfind('.'));
}

// A circle of modules, as "a -> b -> a", or "" when there is none.
std::string find_module_circle(const std::vector<include_edge>& edges) {
    std::map<std::string, std::set<std::string>> uses;
    for (const include_edge& edge : edges) {
        const std::string from = module_of(edge.from);
        const std::string to = module_of(edge.to);
        if (from != to) uses[from].insert(to);
    }
    enum class mark { unseen, on_path, done };
    std::map<std::string, mark> marks;
    std::vector<std::string> path;
    std::string circle;
    auto visit = [&](auto&& self, const std::string& module) -> bool {
        marks[module] = mark::on_path;
        path.push_back(module);
        for (const std::string& next : uses[module]) {
            if (marks[next] == mark::on_path) {
                auto start = std::find(path.begin(), path.end(), next);
                for (auto it = start; it != path.end(); ++it) circle += *it + " -> ";
                circle += next;
                return true;
            }
            if (marks[next] == mark::unseen && self(self, next)) return true;
        }
        path.pop_back();
        marks[module] = mark::done;
        return false;
    };
    for (const auto& [module, targets] : uses) {
        if (marks[module] == mark::unseen && visit(visit, module)) return circle;
    }
    return "";
}

TEST(Layers, EveryIncludePointsToTheSameLayerOrOneBelow) {
    const std::vector<include_edge> edges = source_includes();
    ASSERT_GT(edges.size(), 50u) << "read no includes under " << source_root;
    for (const include_edge& edge : edges) {
        EXPECT_TRUE(fs::exists(source_root / edge.to) || edge.to == "wce_orvi.h")
            << edge.from << ":" << edge.line << " includes " << edge.to
            << ", which is not a path from src/";
        EXPECT_TRUE(may_include(edge.from, edge.to))
            << edge.from << ":" << edge.line << " (layer " << layer_of(edge.from) << ") includes "
            << edge.to << " (layer " << layer_of(edge.to) << ")";
    }
}

TEST(Layers, NoModuleReachesItselfThroughOthers) {
    EXPECT_EQ(find_module_circle(source_includes()), "");
}

// The rules themselves refuse what they must: an engine that looks up to the manager, a
// manager that names a region, a core file that names a host, one host that uses another's
// files; and a circle of modules is found.
TEST(Layers, TheRulesRefuseUpwardArrowsAndFindCircles) {
    struct arrow {
        const char* from;
        const char* to;
        bool allowed;
    };
    const arrow arrows[] = {
        {"heap_engine/block_heap.cpp", "heap_manager/shared_state.h", false},
        {"heap_manager/heap_registry.cpp", "regions/exclusive_regions.h", false},
        {"regions/internal_memory.cpp", "boundary/startup.h", false},
        {"boundary/library.cpp", "platform/host.h", false},
        {"platform/linux/host_lock.cpp", "platform/win32/host.h", false},
        {"platform/linux/device.cpp", "heap_manager/shared_state.h", false},
        {"platform/platform.h", "debug_line.h", false},
        {"platform/host.h", "platform/linux/host_internal.h", false},
        {"heap_manager/heap_registry.cpp", "platform/host.h", false},
        {"regions/internal_memory.cpp", "error_report/fatal_report.h", true},
        {"platform/linux/host_lock.cpp", "platform/platform.h", true},
        {"inspection/device_view.h", "platform/host.h", true},
        {"platform/win32/host_lock.cpp", "platform/host.h", true},
        {"platform/win32/host_memory.cpp", "platform/host_common/host_common.h", true},
        {"platform/host_common/device_attach.cpp", "platform/host.h", true},
        {"platform/host_common/device_attach.cpp", "platform/linux/host_internal.h", false},
        {"heap_manager/heap_registry.cpp", "platform/host_common/host_common.h", false},
        {"inspection/device_view.cpp", "platform/host_common/host_common.h", false},
        {"boundary/translation_window.cpp", "platform/memory_map.h", true},
        {"heap_engine/block_heap.cpp", "heap_engine/chain_walk.h", true},
    };
    for (const arrow& case_ : arrows) {
        EXPECT_EQ(may_include(case_.from, case_.to), case_.allowed) << case_.from << " -> " << case_.to;
    }

    const std::vector<include_edge> circle = {
        {"heap_manager/a.cpp", "heap_manager/b.h", 1},
        {"heap_manager/b.cpp", "heap_manager/a.h", 1},
    };
    EXPECT_EQ(find_module_circle(circle), "heap_manager/a -> heap_manager/b -> heap_manager/a");
    EXPECT_EQ(find_module_circle({circle[0]}), "");
}

}  // namespace
