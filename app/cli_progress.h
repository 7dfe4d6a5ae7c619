// Progress display for the terminal: a redrawn bar on a terminal, a plain line
// every 10 % when the output goes to a file or a pipe.
#pragma once

#include <cstdio>
#include <string>

namespace cli {

class ProgressPrinter {
public:
    explicit ProgressPrinter(std::FILE* out);
    // Shows `done` of `total`, labelled with `label`.
    void update(const std::string& label, int done, int total);
    // Ends the bar's line (on a terminal) so normal output can follow.
    void finish();
    bool is_terminal() const { return _tty; }

private:
    std::FILE* _out;
    bool _tty;
    bool _open = false;
    int _last_decile = 0;
    std::string _last_label;
};

std::string progress_bar(int done, int total, int width);

}  // namespace cli
