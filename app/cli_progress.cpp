#include "app/cli_progress.h"

#include <algorithm>

#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

namespace cli {

std::string progress_bar(int done, int total, int width) {
    const double frac = total > 0 ? std::clamp(static_cast<double>(done) / total, 0.0, 1.0) : 0.0;
    const int filled = static_cast<int>(frac * width);
    return "[" + std::string(filled, '#') + std::string(width - filled, '.') + "]";
}

ProgressPrinter::ProgressPrinter(std::FILE* out) : _out(out), _tty(isatty(fileno(out)) != 0) {}

void ProgressPrinter::update(const std::string& label, int done, int total) {
    const int pct = total > 0 ? std::clamp(done * 100 / total, 0, 100) : 0;
    if (_tty) {
        std::fprintf(_out, "\r%s %s %d/%d frames %3d%%", label.c_str(),
                     progress_bar(done, total, 30).c_str(), done, total, pct);
        std::fflush(_out);
        _open = true;
        return;
    }
    if (label != _last_label) {
        _last_label = label;
        _last_decile = 0;
    }
    const int decile = pct / 10;
    if (decile > _last_decile) {
        _last_decile = decile;
        std::fprintf(_out, "%s %d%% (%d/%d frames)\n", label.c_str(), decile * 10, done, total);
        std::fflush(_out);
    }
}

void ProgressPrinter::finish() {
    if (_open) std::fputc('\n', _out);
    _open = false;
    std::fflush(_out);
}

}  // namespace cli
