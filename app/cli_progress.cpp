/*
 * Shows the progress of a long run, as one line redrawn in place on a terminal or as a line per
 * ten percent gained elsewhere. Each update restarts the clock if the label changed, derives speed
 * and time left, and then takes one of the two routes. On a terminal the line is fitted to the
 * width read at that moment. A closing call is needed at the end, since the redrawn line has no
 * newline until then.
 */
#include "app/cli_progress.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace cli {

// Rounds down: 15 of 60 at width 30 gives 7 marks. An unknown total (0 or less) gives an empty
// bar.
std::string progress_bar(int done, int total, int width) {
    const double frac = total > 0 ? std::clamp(static_cast<double>(done) / total, 0.0, 1.0) : 0.0;
    const int filled = static_cast<int>(frac * width);
    return "[" + std::string(filled, '#') + std::string(width - filled, '.') + "]";
}

std::string format_duration(double seconds) {
    // Rounded before the unit is chosen, so 59.6 becomes "1 min 00 s" and not "60 s".
    const long s = std::max(0L, std::lround(seconds));
    char buf[48];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%ld h %02ld min", s / 3600, (s % 3600) / 60);
    else if (s >= 60)
        std::snprintf(buf, sizeof buf, "%ld min %02ld s", s / 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%ld s", s);
    return buf;
}

namespace {

int pct_of(int done, int total) {
    // Widened first, because done * 100 overflows a 32-bit int beyond about 21 million frames.
    return total > 0 ? std::clamp(static_cast<int>(static_cast<long long>(done) * 100 / total), 0, 100)
                     : 0;
}

// Display width of UTF-8 text, counting each character as one column.
std::size_t columns_of(const std::string& s) {
    std::size_t n = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// The last `cols` characters of UTF-8 text, marked as cut with "...".
std::string tail_of(const std::string& s, std::size_t cols) {
    if (columns_of(s) <= cols) return s;
    if (cols <= 3) return std::string(cols, '.');
    std::size_t keep = cols - 3;
    std::size_t i = s.size();
    while (i > 0 && keep > 0) {
        --i;
        // Only a character's first byte uses up `keep`, so the cut never splits a character.
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) --keep;
    }
    return "..." + s.substr(i);
}

}  // namespace

// Space is taken from the bar first, then from the label. With "processing", "15/60 frames 25%"
// and an 18-column tail, 80 columns leave room for the label beside a bar of 30; at 70 the bar
// shrinks to 20; at 55 it stops at 10 and the label becomes "...ng".
std::string fit_line(const std::string& label, int done, int total, const std::string& tail,
                     int columns) {
    const std::string counts = std::to_string(done) + "/" + std::to_string(total) + " frames " +
                               std::to_string(pct_of(done, total)) + "%";
    const int fixed = static_cast<int>(columns_of(counts) + columns_of(tail)) + 3;  // 3 blanks
    int bar = 30;
    int room = columns - 1 - fixed - bar - 2;  // one column spare, so no wrap
    if (room < static_cast<int>(columns_of(label))) {
        bar = std::max(10, bar - (static_cast<int>(columns_of(label)) - room));
        room = columns - 1 - fixed - bar - 2;
    }
    // A negative room would turn into a huge size_t and leave the label uncut.
    const std::string shown = tail_of(label, static_cast<std::size_t>(std::max(0, room)));
    std::string line = shown + " " + progress_bar(done, total, bar) + " " + counts;
    if (!tail.empty()) line += " " + tail;
    return line;
}

int terminal_columns(std::FILE* out) {
#ifdef _WIN32
    (void)out;
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info))
        return info.srWindow.Right - info.srWindow.Left + 1;
#else
    winsize ws{};
    if (ioctl(fileno(out), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
#endif
    if (const char* c = std::getenv("COLUMNS"); c && std::atoi(c) > 0) return std::atoi(c);
    return 80;
}

ProgressPrinter::ProgressPrinter(std::FILE* out) : _out(out), _tty(isatty(fileno(out)) != 0) {}

std::string ProgressPrinter::_speed(int done, int total) const {
    const double elapsed = std::chrono::duration<double>(Clock::now() - _started).count();
    // Too early for a meaningful rate; this also keeps the divisions below away from zero.
    if (done <= 0 || elapsed < 0.2) return {};
    const double fps = done / elapsed;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f fps", fps);
    std::string s = buf;
    if (done < total) s += ", " + format_duration((total - done) / fps) + " left";
    return s;
}

void ProgressPrinter::update(const std::string& label, int done, int total) {
    if (label != _last_label) {
        _last_label = label;
        _last_decile = 0;
        _started = Clock::now();
    }
    _last_done = done;
    const std::string speed = _speed(done, total);
    if (_tty) {
        std::fprintf(_out, "\r%s\033[K", fit_line(label, done, total, speed, terminal_columns(_out)).c_str());
        std::fflush(_out);
        _open = true;
        return;
    }
    const int decile = pct_of(done, total) / 10;
    // A jump from 12% to 37% prints one line, "30%", with the real frame counts beside it.
    if (decile > _last_decile) {
        _last_decile = decile;
        std::fprintf(_out, "%s %d%% (%d/%d frames)%s\n", label.c_str(), decile * 10, done, total,
                     speed.empty() ? "" : (", " + speed).c_str());
        std::fflush(_out);
    }
}

void ProgressPrinter::complete() {
    // Passes the last count as the total too: a run that ended at 290 of an expected 300 closes as
    // 290/290, 100%.
    if (!_last_label.empty() && _last_done > 0) update(_last_label, _last_done, _last_done);
    finish();
}

void ProgressPrinter::finish() {
    // Only an open terminal line needs the newline, so a second call adds none.
    if (_open) std::fputc('\n', _out);
    _open = false;
    std::fflush(_out);
}

}  // namespace cli
