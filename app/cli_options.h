// The options of clearframe-cli's commands, declared once in a table that the
// parser walks and the --help texts are printed from.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/cli_watermark.h"
#include "core/base/region.h"
#include "core/batch/tasks.h"

namespace cli {

// The commands, as bits: an option names every command that takes it.
enum Command : unsigned { PROCESS = 1u, RUN = 2u, DETECT = 4u };

// Everything the options of any command set; defaults are a run's defaults.
struct Options {
    std::vector<std::string> positional;  // SRC DST, or INPUT...
    bool help = false;                    // -h: print the help and stop
    std::vector<core::Region> regions;
    std::optional<std::pair<int, int>> regions_from;
    std::optional<std::string> jobs_file;
    bool detect = false;
    core::BatchParams params;    // mode and strength
    core::OutputOptions output;  // out_dir (empty: the default folder), naming, format, ...
    std::optional<double> seconds;
    bool overwrite = false;
    bool skip_existing = false;  // an existing DST: exit 0 without touching it
    std::optional<std::string> lang;
    bool json = false;
    WatermarkOptions watermarks;
};

// What a value of an option must be.
enum class ValueKind {
    flag,     // no value
    text,     // any string, checked by the option's setter
    choice,   // one of `choices`
    integer,  // a whole number in lo..hi
    real,     // a number in lo..hi (above lo when `lo_open`)
};

// A setter's verdict on a value of the right kind.
struct SetResult {
    bool ok = true;
    // When !ok: why, or empty when the value does not have the expected form
    // (the message then says what it must be).
    std::string why;
};

struct OptionValue {
    std::string text;  // as given
    long long whole = 0;
    double real = 0;
};

using Setter = SetResult (*)(Options&, const OptionValue&);

// Groups of the --help texts, printed in this order.
enum class Section { removal, output, general, watermark };

struct OptionSpec {
    std::string_view name{};   // "--strength"
    std::string_view alias{};  // "-y", or empty
    ValueKind kind = ValueKind::flag;
    unsigned commands = 0;  // Command bits
    Setter set = nullptr;
    std::vector<std::string_view> choices{};  // choice
    double lo = 0, hi = 0;                    // integer, real
    bool lo_open = false;                     // real: lo itself is refused
    bool repeatable = false;                  // each use adds a value; otherwise the last wins
    bool non_empty = false;                   // an empty value counts as missing
    std::string_view needs = "a value";       // "NAME needs ..." when the value is missing
    std::string expect{};  // "NAME must be ..." for a bad value; derived if empty
    // --help: the value's syntax (derived for choices and ranges when empty),
    // the text (lines broken with '\n'), and a text for `process` when it differs.
    std::string syntax{};
    Section section = Section::general;
    std::string help{};
    std::string process_help{};
};

// Every option of every command, in --help order.
const std::vector<OptionSpec>& option_table();

// Walks `args` against the table for `command` into `out`. Returns the error
// message (one line, without the command's name) or empty. "--" ends the options;
// "-h"/"--help" sets out->help and stops.
std::string parse_options(Command command, const std::vector<std::string>& args, Options* out);

// The option lines of `command`'s --help, grouped by section.
std::string options_help(Command command);

}  // namespace cli
