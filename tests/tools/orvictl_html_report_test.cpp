// orvictl report --html, loaded by a real browser: headless Chromium (scripts/setup.sh --browser
// installs it; ORVICTL_CHROMIUM names another) opens the page from its file and dumps the DOM it
// built. The page must hold every section with what the device holds, and must ask for nothing
// outside itself: no reference in the DOM leaves the page, and the browser reports no load that
// the page's content security policy blocked. Linux only: a Win32 test under Wine cannot start
// a Linux browser (the page is the same on both hosts; the cross-host test compares documents).
#ifdef ORVICTL_PATH

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include "address.h"
#include "heap_manager/heap_frame.h"
#include "orvictl_support.h"
#include "support/device.h"
#include "wce_orvi.h"

namespace {

using orvictl_test::describe;
using orvictl_test::orvictl;
using orvictl_test::tool_run;
using orvi_test::read_file;

// The browser: ORVICTL_CHROMIUM, or chromium (Debian's name) or chromium-browser on PATH.
std::optional<std::string> chromium() {
    if (const char* named = std::getenv("ORVICTL_CHROMIUM"); named != nullptr && *named != '\0') return named;
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "";
    for (const char* name : {"chromium", "chromium-browser"}) {
        size_t begin = 0;
        while (begin <= folders.size()) {
            const size_t end = std::min(folders.find(':', begin), folders.size());
            const std::string candidate = folders.substr(begin, end - begin) + "/" + name;
            if (end > begin && access(candidate.c_str(), X_OK) == 0) return candidate;
            begin = end + 1;
        }
    }
    return std::nullopt;
}

struct loaded_page {
    int code = -1;
    std::string dom;      // the DOM as Chromium built it
    std::string console;  // what it logged, the page's console messages among it
};

// Opens `page` in headless Chromium with a fresh profile, nothing of its own on the network,
// and its log on standard error, where a load that the page's policy blocks is reported.
loaded_page load_in_chromium(const std::string& browser, const std::string& page) {
    char profile[] = "/tmp/orvictl_chromium_XXXXXX";
    loaded_page loaded;
    if (mkdtemp(profile) == nullptr) return loaded;
    const std::string dom_path = std::string(profile) + "/dom.html", log_path = std::string(profile) + "/log.txt";
    const std::string command =
        "timeout 90 '" + browser + "' --headless --disable-gpu --disable-quic --no-first-run "
        "--disable-background-networking --disable-component-update --disable-sync " +
        (geteuid() == 0 ? "--no-sandbox " : "") + "--user-data-dir='" + profile + "/profile' " +
        "--enable-logging=stderr --v=0 --dump-dom 'file://" + page + "' >'" + dom_path + "' 2>'" + log_path + "'";
    loaded.code = std::system(command.c_str());
    loaded.dom = read_file(dom_path);
    loaded.console = read_file(log_path);
    std::filesystem::remove_all(profile);
    return loaded;
}

// What in a DOM could make the browser fetch something: every src, href, action, srcset,
// poster, data and xlink:href attribute that is no reference within the page, every url() of a
// style that is not, and every element that loads by its nature.
std::vector<std::string> outside_references(const std::string& dom) {
    std::vector<std::string> found;
    static const std::regex attribute("\\s(src|href|xlink:href|action|srcset|poster|data)\\s*=\\s*\"([^\"]*)\"");
    static const std::regex style_url("url\\(\\s*['\"]?([^'\")]*)");
    static const std::regex loader("<(script|link|img|iframe|object|embed|video|audio|source|base)[\\s>]|@import");
    for (std::sregex_iterator at(dom.begin(), dom.end(), attribute), end; at != end; ++at) {
        if ((*at)[2].str().rfind('#', 0) != 0) found.push_back((*at)[0]);
    }
    for (std::sregex_iterator at(dom.begin(), dom.end(), style_url), end; at != end; ++at) {
        if ((*at)[1].str().rfind('#', 0) != 0) found.push_back((*at)[0]);
    }
    for (std::sregex_iterator at(dom.begin(), dom.end(), loader), end; at != end; ++at) found.push_back((*at)[0]);
    return found;
}

bool blocked_a_load(const loaded_page& page) {
    return page.console.find("violates the following Content Security Policy") != std::string::npos;
}

// The text of section `id` of the dumped DOM, markup included.
std::string section(const std::string& dom, const std::string& id) {
    const size_t begin = dom.find("<section id=\"" + id + "\">");
    if (begin == std::string::npos) return "";
    return dom.substr(begin, dom.find("</section>", begin) - begin);
}

size_t count_of(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

class OrvictlHtmlReport : public orvi_test::DeviceTest {
protected:
    void SetUp() override {
        orvi_test::DeviceTest::SetUp();
        const std::optional<std::string> found = chromium();
        ASSERT_TRUE(found.has_value()) << "no Chromium: scripts/setup.sh --browser installs it, or ORVICTL_CHROMIUM "
                                          "names one";
        browser_ = *found;
        page_ = "/tmp/orvictl_report_" + device() + ".html";
    }
    void TearDown() override {
        std::remove(page_.c_str());
        orvi_test::DeviceTest::TearDown();
    }
    std::string browser_;
    std::string page_;
};

TEST_F(OrvictlHtmlReport, ChromiumShowsEverySectionOfADeviceAndThePageAsksForNothingElse) {
    const uint32_t mine = orvi_malloc(100, 0);
    ASSERT_NE(mine, 0u);
    ASSERT_NE(orvi_malloc(0x1000, 3), 0u);  // the graphics heap, lent: a loan on the timeline
    ASSERT_EQ(orvi_malloc(64, 12), 0u);     // no heap carries attribute 0x100: a refusal
    const tool_run run = orvictl({"--system", device(), "report", "--html", page_});
    ASSERT_EQ(run.code, 0) << describe(run);
    EXPECT_NE(run.out.find("(sound)"), std::string::npos) << run.out;

    const loaded_page page = load_in_chromium(browser_, page_);
    ASSERT_EQ(page.code, 0) << page.console;
    ASSERT_NE(page.dom.find("</html>"), std::string::npos) << page.dom.substr(0, 2000);
    EXPECT_NE(section(page.dom, "verdict").find("<p class=\"sound\">sound</p>"), std::string::npos);
    const std::string registry = section(page.dom, "registry");
    EXPECT_NE(registry.find("<td>HEAP1 general heap</td>"), std::string::npos) << registry;
    EXPECT_NE(registry.find("<td>graphics heap</td>"), std::string::npos) << registry;
    EXPECT_NE(section(page.dom, "regions").find("lent to client 3, 0x1000 bytes"), std::string::npos)
        << section(page.dom, "regions");
    EXPECT_NE(section(page.dom, "clients").find("<tr><td>3</td><td>0x40</td><td>0x1000 (4 KB)</td>"), std::string::npos)
        << section(page.dom, "clients");
    // The pictures, as SVG elements of the page: a block rect per block, the loan and the refusal.
    const std::string map = section(page.dom, "heap-map"), timeline = section(page.dom, "timeline");
    EXPECT_NE(map.find("<svg"), std::string::npos);
    EXPECT_GE(count_of(map, "class=\"block "), 3u) << map.substr(0, 2000);
    EXPECT_NE(timeline.find("<svg"), std::string::npos);
    EXPECT_EQ(count_of(timeline, "class=\"loan\""), 1u);
    EXPECT_NE(timeline.find("1 event, up to 1"), std::string::npos) << "the refusal";
    // The last decisions, the library's words escaped: its line of the graphics loan says "<=".
    const std::string decisions = section(page.dom, "decisions");
    EXPECT_NE(decisions.find("mem_malloc return=0x" + orvi_test::hex(mine)), std::string::npos) << decisions;
    EXPECT_NE(decisions.find("size &lt;= heap-&gt;size"), std::string::npos) << decisions;

    EXPECT_EQ(outside_references(page.dom), std::vector<std::string>{});
    EXPECT_NE(page.dom.find("content=\"default-src 'none'; style-src 'unsafe-inline'\""), std::string::npos);
    EXPECT_FALSE(blocked_a_load(page)) << page.console;

    // Both checks catch a page that does ask: the same page with an image and a background from
    // outside.
    std::string asking = read_file(page_);
    asking.replace(asking.find("<body>"), 6,
                   "<body><img src=\"http://example.invalid/a.png\"><p style=\"background:url(https://example.invalid/b.png)\">");
    std::ofstream(page_, std::ios::binary | std::ios::trunc) << asking;
    const loaded_page asked = load_in_chromium(browser_, page_);
    EXPECT_EQ(outside_references(asked.dom).size(), 3u) << "the img element, its src and the url()";
    EXPECT_TRUE(blocked_a_load(asked)) << asked.console;
}

// Clients that wrote past their buffers, in two heaps: the page says so as orvictl check does,
// exit 1.
TEST_F(OrvictlHtmlReport, EveryViolationIsOnThePage) {
    const uint32_t first = orvi_malloc(100, 0), second = orvi_malloc(200, 10);  // HEAP1, the small heap
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    std::memset(addr_ptr<uint8_t>(first + 100), 0x5C, 6);
    std::memset(addr_ptr<uint8_t>(second + 200), 0x5C, 6);
    const tool_run check = orvictl({"--system", device(), "check"});
    ASSERT_EQ(check.code, 1) << describe(check);
    const tool_run run = orvictl({"--system", device(), "report", "--html", page_});
    ASSERT_EQ(run.code, 1) << describe(run);

    const loaded_page page = load_in_chromium(browser_, page_);
    ASSERT_EQ(page.code, 0) << page.console;
    const std::string verdict = section(page.dom, "verdict");
    std::smatch count;
    ASSERT_TRUE(std::regex_search(check.out, count, std::regex("\n([0-9]+) violations\n"))) << check.out;
    EXPECT_EQ(count[1], "2") << check.out;
    EXPECT_NE(verdict.find("<p class=\"violations\">" + count[1].str() + " violations</p>"), std::string::npos) << verdict;
    EXPECT_EQ(count_of(verdict, "<li>"), std::stoul(count[1])) << verdict;
    for (const uint32_t buffer : {first, second}) {
        EXPECT_NE(verdict.find("block 0x" + orvi_test::hex(buffer - buffer_offset)), std::string::npos) << verdict;
    }
}

}  // namespace

#endif  // ORVICTL_PATH
