// Progress display for the terminal: a redrawn bar on a terminal, a plain line
// every 10 % when the output goes to a file or a pipe. Both show the speed in
// frames per second and the time left once it can be estimated.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace cli {

class ProgressPrinter {
public:
    explicit ProgressPrinter(std::FILE* out);
    // Shows `done` of `total`, labelled with `label`.
    void update(const std::string& label, int done, int total);
    // Shows the current item as complete (100 %), then ends the line.
    void complete();
    // Ends the bar's line (on a terminal) so normal output can follow.
    void finish();
    bool is_terminal() const { return _tty; }

private:
    using Clock = std::chrono::steady_clock;
    std::string _speed(int done, int total) const;

    std::FILE* _out;
    bool _tty;
    bool _open = false;
    int _last_decile = 0;
    std::string _last_label;
    int _last_done = 0;
    Clock::time_point _started;
};

std::string progress_bar(int done, int total, int width);
// "1 h 02 min", "3 min 05 s", "42 s".
std::string format_duration(double seconds);
// Fits a progress line into `columns`: the bar shrinks first (to 10), then the
// label is shortened from its start.
std::string fit_line(const std::string& label, int done, int total, const std::string& tail,
                     int columns);
// Width of the terminal on `out`, or 80.
int terminal_columns(std::FILE* out);

}  // namespace cli
