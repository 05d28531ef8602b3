// The screen of watch, drawn by ncurses: it owns the terminal between newterm and endwin, takes
// the keys, and learns the terminal's size (KEY_RESIZE when it changes).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "watch_screen.h"

// Last: its macros (move, erase, timeout, ...) would rename what the headers above declare.
#include <curses.h>

namespace orvictl {

namespace {

enum colour_pair : short { pair_in_use = 1, pair_partly, pair_free, pair_heading };

attr_t look_of(tone look, bool colours) {
    switch (look) {
        case tone::heading: return A_BOLD | (colours ? COLOR_PAIR(pair_heading) : 0);
        case tone::in_use: return colours ? COLOR_PAIR(pair_in_use) : A_BOLD;
        case tone::partly: return colours ? COLOR_PAIR(pair_partly) : A_NORMAL;
        case tone::free: return colours ? COLOR_PAIR(pair_free) : A_DIM;
        case tone::plain: return A_NORMAL;
    }
    return A_NORMAL;
}

void draw(const std::vector<frame_line>& lines, bool colours) {
    erase();
    const int rows = std::min<int>(LINES, static_cast<int>(lines.size()));
    for (int row = 0; row < rows; ++row) {
        const frame_line& line = lines[static_cast<size_t>(row)];
        move(row, 0);
        const attr_t mark = line.marked ? A_BOLD : A_NORMAL;
        if (line.item) {
            attrset(mark);
            addstr(line.marked ? "* " : "  ");
        }
        for (const span& s : line.spans) {
            attrset(look_of(s.look, colours) | (s.look == tone::plain ? mark : A_NORMAL));
            addnstr(s.text.c_str(), static_cast<int>(s.text.size()));
        }
    }
    attrset(A_NORMAL);
    refresh();
}

}  // namespace

bool run_screen(const frame_source& next_frame, std::chrono::milliseconds interval, std::string* why) {
    SCREEN* screen = newterm(nullptr, stdout, stdin);
    if (screen == nullptr) {
        const char* term = std::getenv("TERM");
        *why = std::string("the terminal library cannot drive the terminal TERM=") + (term ? term : "(unset)");
        return false;
    }
    set_term(screen);
    cbreak();  // keys one by one, and Ctrl-C still a signal
    noecho();
    keypad(stdscr, TRUE);
    curs_set(0);
    const bool colours = has_colors();
    if (colours) {
        start_color();
        use_default_colors();
        init_pair(pair_in_use, COLOR_GREEN, -1);
        init_pair(pair_partly, COLOR_YELLOW, -1);
        init_pair(pair_free, COLOR_BLUE, -1);
        init_pair(pair_heading, COLOR_CYAN, -1);
    }
    using clock = std::chrono::steady_clock;
    bool quit = false;
    while (!quit && !stop_requested()) {
        draw(next_frame(static_cast<size_t>(COLS), static_cast<size_t>(LINES)), colours);
        const clock::time_point due = clock::now() + interval;
        while (!quit && !stop_requested()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - clock::now());
            if (left.count() <= 0) break;
            timeout(static_cast<int>(left.count()));  // a signal ends the wait early as well
            const int key = getch();
            if (key == 'q' || key == 'Q') quit = true;
            if (key == KEY_RESIZE) break;  // draw again at the new size now
        }
    }
    endwin();
    delscreen(screen);
    return true;
}

}  // namespace orvictl
