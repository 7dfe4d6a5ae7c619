/*
 * Checks the option parser inside the test process, without starting the program. One large table
 * pairs a command and its arguments with the exact message expected or, for accepted input, a
 * check of the filled Options. The other tests cover the values left when no option is given, the
 * rules the option table must keep, and the help text, which is compared with that same table. An
 * empty string from parse_options means success, so the message is compared first and the Options
 * are looked at only after that.
 */
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/cli_options.h"
#include "core/base/region.h"
#include "core/batch/tasks.h"
#include "core/watermark/watermark.h"

using cli::DETECT;
using cli::Options;
using cli::PROCESS;
using cli::RUN;

namespace {

// One row of the table test. A row that expects an error can end after the message, as its check
// would not be run.
struct Case {
    cli::Command command;
    std::vector<std::string> args;
    std::string error;  // the whole message; empty: accepted
    // The default does nothing, so a row may leave it out and the loop can call it without testing
    // for an empty function.
    std::function<void(const Options&)> check = [](const Options&) {};
};

}  // namespace

TEST(CliOptions, EachKindTakesGoodValuesAndNamesBadOnes) {
    // The parser looks for the file, as the "/no/such.ttf" row shows, so the row using this path
    // needs the font to be installed there.
    const std::string font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    const std::vector<Case> cases = {
        // flags
        {PROCESS,
         {"-y", "--detect"},
         "",
         [](const Options& o) {
             EXPECT_TRUE(o.overwrite);
             EXPECT_TRUE(o.detect);
         }},
        {PROCESS, {"--overwrite"}, "", [](const Options& o) { EXPECT_TRUE(o.overwrite); }},
        {PROCESS,
         {"--skip-existing"},
         "",
         [](const Options& o) {
             // The two flags are kept apart: asking to skip must not turn on overwriting as well.
             EXPECT_TRUE(o.skip_existing);
             EXPECT_FALSE(o.overwrite);
         }},
        {DETECT, {"--json"}, "", [](const Options& o) { EXPECT_TRUE(o.json); }},
        // strings
        {RUN,
         {"--jobs", "j.json", "--out", "o"},
         "",
         [](const Options& o) {
             EXPECT_EQ(o.jobs_file, "j.json");
             EXPECT_EQ(o.output.out_dir, "o");
         }},
        {RUN, {"--out", ""}, "--out needs a folder"},
        // choices
        {RUN,
         {"--mode", "blur", "--naming", "sequence", "--format", "mp4", "--quality", "low",
          "--if-exists", "skip", "--lang", "zh"},
         "",
         [](const Options& o) {
             EXPECT_EQ(o.params.mode, core::RemovalMode::blur);
             EXPECT_EQ(o.output.naming, core::NAMING_SEQUENCE);
             EXPECT_EQ(o.output.format, core::FORMAT_MP4);
             EXPECT_EQ(o.output.quality, core::QUALITY_LOW);
             EXPECT_EQ(o.output.dup_policy, core::DUP_SKIP);
             EXPECT_EQ(o.lang, "zh");
         }},
        {PROCESS, {"--mode", "x"}, "'x' is not a value of --mode (smart_fill, blur or mosaic)"},
        {RUN,
         {"--if-exists", "ask"},
         "'ask' is not a value of --if-exists (rename, overwrite or skip)"},
        {RUN, {"--lang", "fr"}, "'fr' is not a value of --lang (en or zh)"},
        // whole numbers in a range
        {PROCESS,
         {"--text-size", "40", "--text-rotation", "-180", "--image-width", "5"},
         "",
         [](const Options& o) {
             // A size or a rotation alone already counts as a watermark setting, though no text or
             // image was named. A failed ASSERT leaves only this lambda, so the loop goes on with
             // the next row.
             ASSERT_TRUE(o.watermarks.any());
             // The check receives a const Options, so text() and image() are called on a copy that
             // may be changed.
             Options copy = o;
             // 40 and -180 are the ends of their ranges, 2..40 and -180..180, and both must be
             // accepted. The rows below go one step past such an end, with 41 and -181.
             EXPECT_EQ(copy.watermarks.text().size_pct, 40);
             EXPECT_EQ(copy.watermarks.text().rotation, -180);
             EXPECT_EQ(copy.watermarks.image().scale_pct, 5);
         }},
        {PROCESS, {"--text-size", "41"}, "--text-size must be a whole number 2..40"},
        {PROCESS, {"--text-size", "8.5"}, "--text-size must be a whole number 2..40"},
        {RUN, {"--image-rotation", "-181"}, "--image-rotation must be a whole number -180..180"},
        // real numbers in a range
        {PROCESS,
         {"--strength", "0", "--seconds", "0.5"},
         "",
         [](const Options& o) {
             // Zero is a valid strength, while the row with "--seconds 0" is refused: one range
             // includes its lower end and the other does not.
             EXPECT_EQ(o.params.strength, 0);
             EXPECT_EQ(o.seconds, 0.5);
         }},
        {RUN,
         {"--strength", "100"},
         "",
         [](const Options& o) { EXPECT_EQ(o.params.strength, 100); }},
        {RUN, {"--strength", "101"}, "--strength must be 0..100"},
        {PROCESS, {"--strength", "strong"}, "--strength must be 0..100"},
        {PROCESS, {"--seconds", "0"}, "--seconds must be a positive number"},
        // values with a syntax of their own
        {RUN,
         {"--regions-from", "640x360"},
         "",
         [](const Options& o) { EXPECT_EQ(o.regions_from, std::make_pair(640, 360)); }},
        {RUN, {"--regions-from", "wide"}, "--regions-from must be a size like 1920x1080"},
        {PROCESS,
         {"--text-color", "#FF8000", "--text-pos", "tl", "--image-pos", "0.25,0.75"},
         "",
         [](const Options& o) {
             Options copy = o;
             // The hex form is read in pairs: FF is 255, 80 is 128 and 00 is 0.
             EXPECT_EQ(copy.watermarks.text().color, (std::array<int, 3>{255, 128, 0}));
             EXPECT_EQ(copy.watermarks.text().pos_mode, core::POS_GRID);
             // The shape of the value picks the mode: a key such as "tl" sets the grid mode and
             // pos_key, while two numbers set the custom mode with fx and fy.
             EXPECT_EQ(copy.watermarks.text().pos_key, "tl");
             EXPECT_EQ(copy.watermarks.image().pos_mode, core::POS_CUSTOM);
             EXPECT_DOUBLE_EQ(copy.watermarks.image().fx, 0.25);
             EXPECT_DOUBLE_EQ(copy.watermarks.image().fy, 0.75);
         }},
        {PROCESS,
         {"--text-pos", "middle"},
         "--text-pos must be a grid key (tl..br) or FX,FY in 0..1"},
        {PROCESS, {"--text-color", "red"}, "--text-color must be R,G,B (0..255 each) or #RRGGBB"},
        {PROCESS,
         {"--region", "1,2,3"},
         "--region: region '1,2,3' must be X,Y,W,H or X,Y,W,H,START,END"},
        {PROCESS, {"--text", "   "}, "--text: the text is blank"},
        {PROCESS, {"--font", "/no/such.ttf"}, "--font: no such font file '/no/such.ttf'"},
        {PROCESS,
         {"--font", font, "--text", "A\\nB"},
         "",
         [](const Options& o) {
             Options copy = o;
             // The argument holds four characters, A, a backslash, n and B. The parser turns the
             // middle two into one line break, so text of several lines can be given in a single
             // argument.
             EXPECT_EQ(copy.watermarks.text().content, "A\nB");
         }},
        // repeated options: boxes add up, anything else keeps the last value
        {PROCESS,
         {"--region", "1,2,3,4", "--region", "5,6,7,8,,2", "--mode", "blur", "--mode", "mosaic"},
         "",
         [](const Options& o) {
             // Stops the check before regions[1] is read from a list that is too short.
             ASSERT_EQ(o.regions.size(), 2u);
             EXPECT_EQ(o.regions[0], core::Region(1, 2, 3, 4));
             // In "5,6,7,8,,2" the fifth field is empty and gives no start, and the sixth is the
             // end, 2 seconds.
             EXPECT_EQ(o.regions[1].end_sec, 2.0);
             EXPECT_EQ(o.params.mode, core::RemovalMode::mosaic);
         }},
        // unknown options, including those of another command
        {PROCESS, {"--bogus"}, "unknown option '--bogus'"},
        {PROCESS, {"--out", "x"}, "unknown option '--out'"},
        {RUN, {"--seconds", "2"}, "unknown option '--seconds'"},
        {DETECT, {"--mode", "blur"}, "unknown option '--mode'"},
        {DETECT, {"--csv"}, "unknown option '--csv'"},
        // missing values
        {PROCESS, {"a.mp4", "--mode"}, "--mode needs a value"},
        {RUN, {"--jobs"}, "--jobs needs a file"},
        {RUN, {"--out"}, "--out needs a folder"},
        {PROCESS, {"--text"}, "--text needs a value"},
        // a value may look like an option
        {PROCESS,
         {"--text-rotation", "-90"},
         "",
         [](const Options& o) {
             // An option that needs a value takes the next argument whatever it begins with;
             // otherwise -90 would be reported as an unknown option.
             Options copy = o;
             EXPECT_EQ(copy.watermarks.text().rotation, -90);
         }},
        // positionals, "-" and "--"
        {PROCESS,
         {"in.mp4", "-", "--", "--mode", "-x"},
         "",
         [](const Options& o) {
             // A lone "-" is an ordinary argument. "--" is dropped and ends the options, so the
             // "--mode" after it lands in the list and the mode keeps its default, which the next
             // line checks.
             EXPECT_EQ(o.positional, (std::vector<std::string>{"in.mp4", "-", "--mode", "-x"}));
             EXPECT_EQ(o.params.mode, core::RemovalMode::smart_fill);
         }},
        // help stops the walk; what came before it still counts
        {RUN, {"-h", "--bogus"}, "", [](const Options& o) { EXPECT_TRUE(o.help); }},
        {DETECT, {"--help"}, "", [](const Options& o) { EXPECT_TRUE(o.help); }},
        {RUN, {"--bogus", "-h"}, "unknown option '--bogus'"},
    };
    // The trace names the command and the arguments with any failure inside the loop, without
    // which a failed row could not be told from its neighbours.
    for (const Case& c : cases) {
        std::ostringstream where;
        where << c.command << ":";
        for (const auto& a : c.args) where << " " << a;
        SCOPED_TRACE(where.str());
        // Fresh for each row, since parse_options writes into it and values from an earlier row
        // would hide a setting that was not made.
        Options o;
        EXPECT_EQ(cli::parse_options(c.command, c.args, &o), c.error);
        // After an error the Options may be only partly filled, so nothing is read from them.
        if (c.error.empty()) c.check(o);
    }
}

TEST(CliOptions, DefaultsAreTheRunDefaults) {
    Options o;
    // The two file names are the only arguments, so whatever is read below was set by Options
    // itself or by the parser without being asked.
    ASSERT_EQ(cli::parse_options(PROCESS, {"in.mp4", "out.mp4"}, &o), "");
    EXPECT_EQ(o.params.mode, core::RemovalMode::smart_fill);
    EXPECT_EQ(o.params.strength, core::DEFAULT_STRENGTH);
    EXPECT_EQ(o.output.quality, core::QUALITY_HIGH);
    EXPECT_EQ(o.output.naming, core::NAMING_SUFFIX);
    EXPECT_EQ(o.output.format, core::FORMAT_ORIGINAL);
    EXPECT_EQ(o.output.dup_policy, core::DUP_RENAME);
    EXPECT_FALSE(o.seconds);
    EXPECT_FALSE(o.overwrite);
    EXPECT_FALSE(o.watermarks.any());
}

TEST(CliOptions, TheTableIsWellFormed) {
    // Names and aliases share one set, so an alias may not repeat another row's name either.
    // insert gives second as false for a string already there.
    std::set<std::string_view> seen;
    for (const cli::OptionSpec& decl : cli::option_table()) {
        SCOPED_TRACE(std::string(decl.name));
        EXPECT_TRUE(seen.insert(decl.name).second);
        if (!decl.alias.empty()) {
            EXPECT_TRUE(seen.insert(decl.alias).second);
        }
        // rfind with position 0 can match only at the start, which makes it a test for the prefix.
        EXPECT_EQ(decl.name.rfind("--", 0), 0u);
        // A set of bits, one for each command that takes the option; with 0 no command would
        // accept it.
        EXPECT_NE(decl.commands, 0u);
        EXPECT_NE(decl.set, nullptr);
        EXPECT_FALSE(decl.help.empty());
        // Holds both ways: a choice without a list of values is wrong, and so is a list on an
        // option of another kind.
        EXPECT_EQ(decl.kind == cli::ValueKind::choice, !decl.choices.empty());
    }
}

TEST(CliOptions, HelpListsEachOptionOfTheCommandOnceWithinOneHundredColumns) {
    for (cli::Command command : {PROCESS, RUN, DETECT}) {
        const std::string help = cli::options_help(command);
        // The options a line of the help starts with ("  -y, --overwrite  ...").
        std::map<std::string, int> listed;
        std::istringstream lines(help);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_LE(line.size(), 100u) << line;
            // An option's line has two spaces and then a dash. Headings and the further lines of a
            // long description begin otherwise and are not counted.
            if (line.rfind("  -", 0) != 0) continue;
            std::istringstream words(line);
            std::string word;
            words >> word;
            // For "  -y, --overwrite" the first word is "-y," and its comma says that the name
            // follows. The word is not empty here, as the line was seen to hold a dash.
            if (word.back() == ',') words >> word;  // the alias came first
            ++listed[word];
        }
        // Looking up a name that was not listed gives 0, which is right for an option of another
        // command. An option printed twice gives 2 and fails as well.
        for (const cli::OptionSpec& decl : cli::option_table())
            EXPECT_EQ(listed[std::string(decl.name)], (decl.commands & command) ? 1 : 0)
                << command << " " << decl.name;
    }
    // Values and defaults come from the same constants as the engine's.
    const std::string run = cli::options_help(RUN);
    // The texts are written out here, so a change to a mode name, a CRF figure or a default has to
    // be repeated in this test.
    EXPECT_NE(run.find("--mode smart_fill|blur|mosaic"), std::string::npos) << run;
    EXPECT_NE(run.find("x264 CRF 18, 21 or 24 (default high)"), std::string::npos) << run;
    EXPECT_NE(run.find("(default 60)"), std::string::npos) << run;
    EXPECT_NE(run.find("--if-exists rename|overwrite|skip"), std::string::npos) << run;
}
