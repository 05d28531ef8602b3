// orvictl watch: the golden frame, the copy under the lock, the width, the plain lines until
// Ctrl-C, the rates, and (Linux, ncurses and tmux) the terminal screen.
#include "tools/orvictl_support.h"

#ifdef ORVICTL_PATH

namespace {

using namespace orvictl_test;
using orvi_test::read_file;

TEST_F(OrvictlTest, WatchOnceMatchesGolden) {
    script_device();
    const tool_run run = orvictl({"--system", device(), "--relative", "watch", "--once"}, {{"COLUMNS", ""}});
    ASSERT_EQ(run.code, 0) << describe(run);
    expect_golden("watch.txt", normalised_frame(run.out, device()));
}

TEST_F(OrvictlTest, WatchCopiesUnderTheTaskLock) {
    ASSERT_EQ(orvi_boot_init(), 1u);
    zik_task_lock();
    const started_tool waiting = start_orvictl({"--system", device(), "watch", "--once"});
    const tool_run unlocked = orvictl({"--system", device(), "--no-lock", "watch", "--once"});
    pause_ms(300);
    EXPECT_EQ(read_file(waiting.out_path), "") << "watch drew while another process held the task lock";
    zik_task_free();
    const tool_run run = finish_orvictl(waiting);
    EXPECT_EQ(run.code, 0) << describe(run);
    EXPECT_NE(run.out.find("Top clients"), std::string::npos) << run.out;
    EXPECT_EQ(unlocked.code, 0) << describe(unlocked);
    EXPECT_NE(unlocked.out.find("Top clients"), std::string::npos) << unlocked.out;
}

TEST_F(OrvictlTest, WatchFitsTheWidthWithBarsAlike) {
    script_device();
    for (const size_t width : {40u, 80u, 200u}) {
        const tool_run run = orvictl({"--system", device(), "watch", "--once"}, {{"COLUMNS", std::to_string(width)}});
        ASSERT_EQ(run.code, 0) << describe(run);
        std::set<size_t> bar_widths;
        for (const std::string& line : lines_of(run.out)) {
            EXPECT_LE(line.size(), width) << line;
            const size_t open = line.find(" [");
            const size_t close = line.find(']', open);
            if (open != std::string::npos && close != std::string::npos) bar_widths.insert(close - open);
        }
        EXPECT_EQ(bar_widths.size(), 1u) << "bars of different widths at " << width << " columns:\n" << run.out;
        // Wide enough, the figures stand beside the bars; otherwise on a line of their own.
        const std::string heap1 = line_with(run.out, "HEAP1 general heap [");
        EXPECT_EQ(heap1.find("blocks,") != std::string::npos, width == 200) << run.out;
        EXPECT_EQ(count_of(run.out, "HEAP1 general heap ["), 1u) << run.out;
    }
}

TEST_F(OrvictlTest, WatchWithoutATerminalPrintsFramesWithRatesAndMarksUntilCtrlC) {
    ASSERT_EQ(orvi_boot_init(), 1u);
    const started_tool watch = start_orvictl({"--system", device(), "watch", "--interval", "50"}, {{"COLUMNS", ""}});
    // Waits up to 10 s until the output shows `needle` after the first `after`.
    const auto output_shows = [&](const std::string& needle, const std::string& after = "") {
        for (int tries = 0; tries < 200; ++tries) {
            const std::string out = read_file(watch.out_path);
            const size_t from = out.find(after);
            if (from != std::string::npos && out.find(needle, from) != std::string::npos) return true;
            pause_ms(50);
        }
        return false;
    };
    ASSERT_TRUE(output_shows("allocations 0.0/s, releases 0.0/s")) << read_file(watch.out_path);
    const uint32_t buffer = orvi_malloc(0x200000, 9);
    ASSERT_NE(buffer, 0u);
    EXPECT_TRUE(output_shows("* 3 big heap")) << read_file(watch.out_path);
    const std::string client = "* client 9   attr 0x10   holds 0x200000";
    EXPECT_TRUE(output_shows(client)) << read_file(watch.out_path);
    orvi_free(buffer);
    // A client that holds nothing leaves the top clients.
    EXPECT_TRUE(output_shows("(no client holds anything)", client)) << read_file(watch.out_path);
    ASSERT_EQ(orvi_malloc(64, 12), 0u);
    orvi_free(0x400);
    EXPECT_TRUE(output_shows("* allocations refused  1  (last: client 12, 0x40 bytes)")) << read_file(watch.out_path);
    EXPECT_TRUE(output_shows("* bad releases         1  (last address 0x00000400)")) << read_file(watch.out_path);
    const bool interrupted = orvi_test::interrupt_program(watch.pid);
    const tool_run run = finish_orvictl(watch);
    if (interrupted) {
        EXPECT_EQ(run.code, 0) << describe(run);
    }
    // One frame after each change counts it: one buffer in 50 ms or so.
    const std::regex rates("allocations ([0-9.]+)/s, releases ([0-9.]+)/s");
    double most_allocations = 0;
    double most_releases = 0;
    for (auto it = std::sregex_iterator(run.out.begin(), run.out.end(), rates); it != std::sregex_iterator(); ++it) {
        most_allocations = std::max(most_allocations, std::stod((*it)[1]));
        most_releases = std::max(most_releases, std::stod((*it)[2]));
    }
    EXPECT_GT(most_allocations, 0.0) << run.out;
    EXPECT_GT(most_releases, 0.0) << run.out;
}

TEST_F(OrvictlTest, WatchRatesCountEveryAllocationAlsoTheOnesGoneBeforeTheNextFrame) {
    ASSERT_EQ(orvi_boot_init(), 1u);
    const started_tool watch = start_orvictl({"--system", device(), "watch", "--interval", "400"}, {{"COLUMNS", ""}});
    const std::regex rates("allocations ([0-9.]+)/s, releases ([0-9.]+)/s");
    const auto most = [&](size_t group) {
        const std::string out = read_file(watch.out_path);
        double found = 0;
        for (auto it = std::sregex_iterator(out.begin(), out.end(), rates); it != std::sregex_iterator(); ++it) {
            found = std::max(found, std::stod((*it)[group]));
        }
        return found;
    };
    for (int tries = 0; tries < 200 && read_file(watch.out_path).find("allocations 0.0/s") == std::string::npos; ++tries) {
        pause_ms(20);
    }
    // 200 buffers that come and go within one frame: no two frames see any of them.
    for (int i = 0; i < 200; ++i) orvi_free(orvi_malloc(0x1000, 9));
    for (int tries = 0; tries < 200 && most(1) == 0; ++tries) pause_ms(20);
    pause_ms(500);
    const double allocations = most(1), releases = most(2);
    const bool interrupted = orvi_test::interrupt_program(watch.pid);
    const tool_run run = finish_orvictl(watch);
    if (interrupted) {
        EXPECT_EQ(run.code, 0) << describe(run);
    }
    // 200 in one frame of about 0.4 s: some 500 a second (the frame may last longer on a busy machine).
    EXPECT_GT(allocations, 150.0) << run.out;
    EXPECT_GT(releases, 150.0) << run.out;
    EXPECT_LT(allocations, 200.0 / 0.3) << run.out;
}

// sh's quoting of `words`, each as one word.
std::string shell_words(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) {
        text += (text.empty() ? "'" : " '") + replace_all(word, "'", "'\\''") + "'";
    }
    return text;
}

// A tmux server of the test's own (its own socket, no configuration), with one session whose pane
// is the terminal under test. The server goes when the object does.
class tmux_terminal {
public:
    explicit tmux_terminal(const std::string& name) : socket_("/tmp/orvictl_test_" + name + ".tmux") {}
    ~tmux_terminal() {
        run({"kill-server"});
        std::remove(socket_.c_str());
    }
    tmux_terminal(const tmux_terminal&) = delete;
    tmux_terminal& operator=(const tmux_terminal&) = delete;

    bool start(const std::string& command, int columns, int rows) {
        return run({"-f", "/dev/null", "new-session", "-d", "-x", std::to_string(columns), "-y",
                    std::to_string(rows), command});
    }
    std::string screen() {
        std::string text;
        run({"capture-pane", "-p"}, &text);
        return text;
    }
    bool keys(const std::string& keys) { return run({"send-keys", keys}); }
    // Polls the pane for up to 10 s until `shows` holds for it; the last screen either way.
    template <typename Condition>
    std::string wait_until(Condition shows) {
        std::string text;
        for (int tries = 0; tries < 200; ++tries) {
            text = screen();
            if (shows(text)) break;
            pause_ms(50);
        }
        return text;
    }

private:
    bool run(std::vector<std::string> args, std::string* out = nullptr) {
        args.insert(args.begin(), {"tmux", "-S", socket_});
        FILE* pipe = popen((shell_words(args) + " 2>&1").c_str(), "r");
        if (pipe == nullptr) return false;
        std::string text;
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
        const int status = pclose(pipe);
        if (out != nullptr) *out = text;
        return status == 0;
    }

    std::string socket_;
};

TEST_F(OrvictlTest, WatchOnATerminalShowsANewBufferEndsOnQAndRestoresTheTerminal) {
    // ncurses draws the screen, and tmux is a Linux terminal: the Win32 and armhf builds print
    // plain lines alone, which the other watch tests cover.
    if (!ORVICTL_HAS_SCREEN) GTEST_SKIP() << "this build of orvictl has no terminal library";
    if (system("command -v tmux >/dev/null 2>&1") != 0) {
        FAIL() << "tmux is missing (scripts/setup.sh installs it)";
    }
    ASSERT_EQ(orvi_boot_init(), 1u);
    const std::string files = "/tmp/orvictl_test_" + device();
    std::vector<std::string> watch = orvi_test::target_command(ORVICTL_PATH);
    watch.insert(watch.end(), {"--system", device(), "watch", "--interval", "100"});
    // The pane's shell notes the terminal's settings before and after, and watch's exit code.
    const std::string script = "stty -g > " + files + ".before; " + shell_words(watch) + "; echo $? > " + files +
                               ".code.new; stty -g > " + files + ".after; mv " + files + ".code.new " + files +
                               ".code; exec sleep 600";
    tmux_terminal terminal(device());
    ASSERT_TRUE(terminal.start(script, 120, 40));

    const std::string before = terminal.wait_until(
        [](const std::string& text) { return text.find("Top clients") != std::string::npos; });
    ASSERT_NE(before.find("orvictl watch: device " + device() + ", started, every 100 ms; q quits"),
              std::string::npos) << before;
    EXPECT_EQ(line_with(before, "client 9 "), "") << before;
    const std::string big_before = line_with(before, "big heap  ");
    ASSERT_NE(big_before, "") << before;

    // Another process allocates 2 MB of the big heap for client 9.
    const tool_run alloc = orvictl({"--system", device(), "alloc", "0x200000", "--id", "9"});
    ASSERT_EQ(alloc.code, 0) << describe(alloc);
    const std::string after = terminal.wait_until(
        [](const std::string& text) { return text.find("client 9 ") != std::string::npos; });
    EXPECT_NE(line_with(after, "* client 9   attr 0x10   holds 0x200000"), "") << after;
    const std::string big_after = line_with(after, "big heap  ");
    EXPECT_EQ(big_after.rfind("* ", 0), 0u) << "the big heap's bar is not marked as changed:\n" << after;
    EXPECT_GE(in_use_columns(big_after), in_use_columns(big_before) + 5) << big_before << "\n" << big_after;

    ASSERT_TRUE(terminal.keys("q"));
    for (int tries = 0; tries < 200 && read_file(files + ".code").empty(); ++tries) pause_ms(50);
    EXPECT_EQ(read_file(files + ".code"), "0\n") << terminal.screen();
    // The terminal is as it was: the same settings, and the screen watch drew has gone.
    EXPECT_FALSE(read_file(files + ".before").empty());
    EXPECT_EQ(read_file(files + ".after"), read_file(files + ".before"));
    const std::string left = terminal.screen();
    EXPECT_EQ(left.find("Heaps ("), std::string::npos) << left;
    for (const char* suffix : {".before", ".after", ".code"}) std::remove((files + suffix).c_str());
}


}  // namespace

#endif  // ORVICTL_PATH
