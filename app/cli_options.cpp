/*
 * Holds the options of all subcommands in one table that drives both parsing and the help text, so
 * an option added there is accepted and documented together. For each argument parse_options finds
 * the entry that the command allows, check_value converts and range-checks the value, and the
 * entry's setter stores it in Options. Setters report back through SetResult, whose empty reason
 * means that the value had the wrong form. options_help walks the same table, grouped by section.
 * Checks that involve several options are not made here.
 */
#include "app/cli_options.h"

#include <cmath>
#include <iterator>

#include "app/cli_args.h"
#include "app/cli_jobs.h"
#include "core/base/text.h"
#include "core/i18n/i18n.h"
#include "core/pipeline/video_engine.h"
#include "core/watermark/watermark.h"

namespace cli {

namespace {

// Column where the --help texts start.
constexpr std::size_t HELP_COLUMN = 32;

SetResult accepted() {
    return {};
}
// An empty reason tells parse_options to write "NAME must be ..." from the table entry, so the
// setter need not word it.
SetResult bad_form() {
    return {false, {}};
}
// An empty reason would be read as bad_form, so it is replaced by a word of its own.
SetResult refused(std::string why) {
    return {false, why.empty() ? std::string("refused") : std::move(why)};
}
// Adapts functions that return an error text, empty on success, to a setter's result.
SetResult refused_if(const std::string& why) {
    return why.empty() ? accepted() : refused(why);
}

// Whole numbers lose their decimals: 40.0 gives "40" and 2.5 gives "2.50". The finite test guards
// the cast, since infinity, the upper limit of --seconds, has no integer value.
std::string num(double v) {
    return std::isfinite(v) && v == std::floor(v) ? std::to_string(static_cast<long long>(v))
                                                  : core::fixed_decimals(v, 2);
}

// The result holds views, not copies, so the characters behind the range must live as long as the
// table that stores them.
template <typename Range>
std::vector<std::string_view> names(const Range& r) {
    return {std::begin(r), std::end(r)};
}

// These views point into the language table in core and copy nothing.
std::vector<std::string_view> language_codes() {
    std::vector<std::string_view> out;
    for (const core::Language& l : core::SUPPORTED) out.emplace_back(l.code);
    return out;
}

// "a, b or c" (sep ", ", last " or "), or "a|b|c".
std::string listed(const std::vector<std::string_view>& items, const char* sep,
                   const char* last_sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The last separator goes before the final item only: a, b, c gives "a, b or c", two items
        // give "a or b", and a single item stands alone.
        if (i > 0) out += i + 1 == items.size() ? last_sep : sep;
        out += items[i];
    }
    return out;
}

// Lists the CRF of each quality in the order of ALL_QUALITIES, asking crf_for so that the help
// follows the encoder's own numbers.
std::string quality_help() {
    std::vector<std::string> crfs;
    for (std::string_view q : core::ALL_QUALITIES)
        crfs.push_back(
            std::to_string(core::crf_for(core::parse_quality(q).value_or(core::Quality::high))));
    // Made only after the loop has filled crfs: views taken earlier could dangle when the vector
    // grows and moves its strings.
    std::vector<std::string_view> views(crfs.begin(), crfs.end());
    return "x264 CRF " + listed(views, ", ", " or ") + " (default " +
           std::string(core::OutputOptions{}.quality) + ")";
}

// Builds the table. The order of entries is the order of the help lines within a section, and
// commands is a bit mask of the subcommands that accept the option. Numeric limits given here are
// enforced by check_value before the setter runs, so setters convert without checking again.
std::vector<OptionSpec> make_table() {
    using K = ValueKind;
    // Default-made objects, read only to quote the defaults in the help texts, which therefore
    // change along with the structs.
    const core::BatchParams params;
    const core::OutputOptions output;
    const core::TextWatermark text;
    const core::ImageWatermark image;
    std::string keys;
    for (std::string_view k : core::GRID_KEYS) keys += (keys.empty() ? "" : " ") + std::string(k);
    // Shared by --text-pos and --image-pos, so both describe a wrong position in the same words.
    const std::string position_expect = "a grid key (tl..br) or FX,FY in 0..1";
    return {
        // removal
        {.name = "--region",
         .kind = K::text,
         .commands = PROCESS | RUN,
         .set =
             [](Options& o, const OptionValue& v) {
                 // parse_region words its own error, which is passed on because it says more than
                 // the general "must be" message.
                 std::string err;
                 auto r = parse_region(v.text, &err);
                 if (!r) return refused(err);
                 // Appends, unlike most setters, which overwrite: each --region adds a box, and
                 // the boxes keep their order.
                 o.regions.push_back(*r);
                 return accepted();
             },
         .repeatable = true,
         .syntax = "X,Y,W,H[,START,END]",
         .section = Section::removal,
         .help = "a box to repair, in source pixels; START/END limit it\n"
                 "to a span in seconds, either may be empty:\n"
                 "10,10,80,30,,5"},
        {.name = "--regions-from",
         .kind = K::text,
         .commands = RUN,
         .set =
             [](Options& o, const OptionValue& v) {
                 // The result is stored before it is tested; on failure the field is empty and
                 // parsing ends with the error.
                 o.regions_from = parse_size(v.text);
                 return o.regions_from ? accepted() : bad_form();
             },
         .expect = "a size like 1920x1080",
         .syntax = "WxH",
         .section = Section::removal,
         .help = "the boxes are in the pixels of a WxH video: scale them\n"
                 "to each video's own size (as \"Apply regions to all videos\")"},
        {.name = "--jobs",
         .kind = K::text,
         .commands = RUN,
         .set =
             [](Options& o, const OptionValue& v) {
                 // Only the name is stored; a missing or broken file does not show up while
                 // options are parsed.
                 o.jobs_file = v.text;
                 return accepted();
             },
         .needs = "a file",
         .syntax = "FILE",
         .section = Section::removal,
         .help = "JSON list of {\"path\", \"regions\": [{\"x\",\"y\",\"w\",\"h\",\n"
                 "\"start_sec\",\"end_sec\"}]} giving videos their own boxes;\n"
                 "a job without \"regions\" takes the --region boxes"},
        {.name = "--detect",
         .commands = PROCESS | RUN,
         .set =
             [](Options& o, const OptionValue&) {
                 // Records the request only; whether boxes were given as a fallback cannot be
                 // known until all options are read.
                 o.detect = true;
                 return accepted();
             },
         .section = Section::removal,
         .help = "find each video's own boxes (see clearframe-cli detect\n"
                 "--help); a video the detector cannot tell is skipped and\n"
                 "counts as failed, unless --region boxes are given: they\n"
                 "are then its fallback. Videos with boxes in --jobs keep them",
         .process_help = "find the video's boxes by itself (see clearframe-cli\n"
                         "detect --help); when the detector cannot tell, the\n"
                         "--region boxes are used, and without them nothing is\n"
                         "written and the exit status is 1"},
        {.name = "--mode",
         .kind = K::choice,
         .commands = PROCESS | RUN,
         .set =
             [](Options& o, const OptionValue& v) {
                 o.params.mode = *core::parse_mode(v.text);  // a listed choice
                 return accepted();
             },
         .choices = names(core::ALL_MODES),
         .section = Section::removal,
         .help = "removal mode (default " + std::string(core::mode_name(params.mode)) + ")"},
        {.name = "--strength",
         .kind = K::real,
         .commands = PROCESS | RUN,
         .set =
             [](Options& o, const OptionValue& v) {
                 // The fraction is cut off, not rounded: 62.9 becomes 62. The range 0..100 has
                 // been checked, so the cast cannot overflow.
                 o.params.strength =
                     static_cast<int>(v.real);  // whole steps, as the engine takes them
                 return accepted();
             },
         .lo = 0,
         .hi = 100,
         .section = Section::removal,
         .help = "0 (mildest) to 100 (default " + num(params.strength) + ")"},
        // output
        {.name = "--out",
         .kind = K::text,
         .commands = RUN,
         .set =
             [](Options& o, const OptionValue& v) {
                 // An empty folder name does not get this far, because non_empty makes
                 // parse_options refuse it.
                 o.output.out_dir = v.text;
                 return accepted();
             },
         .non_empty = true,
         .needs = "a folder",
         .syntax = "DIR",
         .section = Section::output,
         .help = "output folder (default ~/Videos/Cleaned), created if needed"},
        {.name = "--naming",
         .kind = K::choice,
         .commands = RUN,
         .set =
             [](Options& o, const OptionValue& v) {
                 // Stored as text. check_value has already matched it against the listed names,
                 // and the same holds for the format, quality and if-exists choices below.
                 o.output.naming = v.text;
                 return accepted();
             },
         .choices = names(core::ALL_NAMINGS),
         .section = Section::output,
         .help = "name_processed, new_name or Video_0001 (default " + output.naming + ")"},
        {.name = "--format",
         .kind = K::choice,
         .commands = RUN,
         .set =
             [](Options& o, const OptionValue& v) {
                 o.output.format = v.text;
                 return accepted();
             },
         .choices = names(core::ALL_FORMATS),
         .section = Section::output,
         .help =
             "keep the source's container or always write .mp4\n(default " + output.format + ")"},
        {.name = "--quality",
         .kind = K::choice,
         .commands = PROCESS | RUN,
         .set =
             [](Options& o, const OptionValue& v) {
                 o.output.quality = v.text;
                 return accepted();
             },
         .choices = names(core::ALL_QUALITIES),
         .section = Section::output,
         .help = quality_help()},
        {.name = "--if-exists",
         .kind = K::choice,
         .commands = RUN,
         .set =
             [](Options& o, const OptionValue& v) {
                 o.output.dup_policy = v.text;
                 return accepted();
             },
         .choices = names(core::ALL_DUP_POLICIES),
         .section = Section::output,
         .help = "when the output name is taken (default " + output.dup_policy + ")"},
        {.name = "--overwrite",
         .alias = "-y",
         .commands = PROCESS,
         .set =
             [](Options& o, const OptionValue&) {
                 // Set independently of --skip-existing; giving both is not refused here, so the
                 // code that uses them has to decide which one counts.
                 o.overwrite = true;
                 return accepted();
             },
         .section = Section::output,
         .help = "replace DST when it exists (otherwise an existing DST\nis refused)"},
        {.name = "--skip-existing",
         .commands = PROCESS,
         .set =
             [](Options& o, const OptionValue&) {
                 o.skip_existing = true;
                 return accepted();
             },
         .section = Section::output,
         .help = "leave an existing DST alone and exit 0 (for re-runs of\njob arrays)"},
        {.name = "--seconds",
         .kind = K::real,
         .commands = PROCESS,
         .set =
             [](Options& o, const OptionValue& v) {
                 // The value is above 0 and finite: lo_open shuts out 0 itself, and parse_number
                 // refuses infinity although hi allows it.
                 o.seconds = v.real;
                 return accepted();
             },
         .lo = 0,
         .hi = HUGE_VAL,
         .lo_open = true,
         .expect = "a positive number",
         .syntax = "S",
         .section = Section::output,
         .help = "process only the first S seconds"},
        // general
        {.name = "--lang",
         .kind = K::choice,
         .commands = RUN,
         .set =
             [](Options& o, const OptionValue& v) {
                 // Only notes the code for the run; the language is not switched while parsing.
                 o.lang = v.text;
                 return accepted();
             },
         .choices = language_codes(),
         .help = "language of the log lines for this run"},
        {.name = "--json",
         .commands = DETECT,
         .set =
             [](Options& o, const OptionValue&) {
                 // Accepted by detect only; for the other commands find_option does not match it
                 // and it counts as unknown.
                 o.json = true;
                 return accepted();
             },
         .help = "one JSON list for scripts: per video \"path\" (absolute),\n"
                 "\"width\", \"height\", \"frames\", \"confidence\" (0..1),\n"
                 "\"confident\", \"reason\" and \"error\"; only a confident\n"
                 "video has \"regions\" (its boxes, perhaps none, each with\n"
                 "a \"score\" 0..1). The list is a valid --jobs file for\n"
                 "`run`: videos without \"regions\" there take the --region\n"
                 "boxes or are skipped."},
        {.name = "--help",
         .alias = "-h",
         .commands = PROCESS | RUN | DETECT,
         .set =
             [](Options& o, const OptionValue&) {
                 // parse_options returns right after this setter, so arguments behind --help are
                 // not examined.
                 o.help = true;
                 return accepted();
             },
         .help = "print this help"},
        // added watermarks
        {.name = "--text",
         .kind = K::text,
         .commands = PROCESS | RUN,
         .set = [](Options& o,
                   const OptionValue& v) { return refused_if(o.watermarks.set_text(v.text)); },
         .syntax = "TEXT",
         .section = Section::watermark,
         .help = "a text watermark (up to " + std::to_string(MAX_TEXT_CHARS) +
                 " characters; \\n breaks\nlines)"},
        {.name = "--font",
         .kind = K::text,
         .commands = PROCESS | RUN,
         .set = [](Options& o,
                   const OptionValue& v) { return refused_if(o.watermarks.set_font(v.text)); },
         .syntax = "FILE",
         .section = Section::watermark,
         .help = "font file (default: Microsoft YaHei when installed,\n"
                 "else an installed font that draws Chinese and the text,\n"
                 "else the built-in DejaVu Sans; missing characters come\n"
                 "from any installed font that has them)"},
        {.name = "--text-size",
         .kind = K::integer,
         .commands = PROCESS | RUN,
         .set =
             [](Options& o, const OptionValue& v) {
                 // The limits 2..40 were applied to the wide integer, so narrowing to int loses
                 // nothing; the other percentages and the rotations rely on the same check.
                 o.watermarks.text().size_pct = static_cast<int>(v.whole);
                 return accepted();
             },
         .lo = 2,
         .hi = 40,
         .section = Section::watermark,
         .help = "text height in % of the video height (default " + std::to_string(text.size_pct) +
                 ")"},
        {.name = "--text-color",
         .kind = K::text,
         .commands = PROCESS | RUN,
         .set =
             [](Options& o, const OptionValue& v) {
                 // The kind is text, so check_value lets any string through and the form is judged
                 // here. A failure is reported with the expect text of this entry.
                 auto c = parse_color(v.text);
                 if (!c) return bad_form();
                 o.watermarks.text().color = *c;
                 return accepted();
             },
         .expect = "R,G,B (0..255 each) or #RRGGBB",
         .syntax = "R,G,B|#RRGGBB",
         .section = Section::watermark,
         .help = "text colour (default white)"},
        {.name = "--text-opacity",
         .kind = K::integer,
         .commands = PROCESS | RUN,
         .set =
             [](Options& o, const OptionValue& v) {
                 o.watermarks.text().opacity = static_cast<int>(v.whole);
                 return accepted();
             },
         .lo = 0,
         .hi = 100,
         .section = Section::watermark,
         .help = "in % (default " + std::to_string(text.opacity) + ")"},
        {.name = "--text-rotation",
         .kind = K::integer,
         .commands = PROCESS | RUN,
         .set =
             [](Options& o, const OptionValue& v) {
                 // A negative angle such as -90 works as a separate argument, because the word
                 // after an option is taken as its value whatever it starts with.
                 o.watermarks.text().rotation = static_cast<int>(v.whole);
                 return accepted();
             },
         .lo = -180,
         .hi = 180,
         .section = Section::watermark,
         .help = "degrees clockwise (default " + std::to_string(text.rotation) + ")"},
        {.name = "--text-pos",
         .kind = K::text,
         .commands = PROCESS | RUN,
         .set =
             [](Options& o, const OptionValue& v) {
                 // Parsed in full before the watermark is touched, so a bad position changes
                 // nothing.
                 auto p = parse_placement(v.text);
                 if (!p) return bad_form();
                 // The same call serves the text and the image watermark, so a change to place
                 // affects both position options.
                 place(o.watermarks.text(), *p);
                 return accepted();
             },
         .expect = position_expect,
         .syntax = "KEY|FX,FY",
         .section = Section::watermark,
         .help = "grid cell " + keys + ", or a centre\nin fractions of the frame (default " +
                 text.pos_key + ")"},
        {.name = "--image",
         .kind = K::text,
         .commands = PROCESS | RUN,
         .set = [](Options& o,
                   const OptionValue& v) { return refused_if(o.watermarks.set_image(v.text)); },
         .syntax = "FILE",
         .section = Section::watermark,
         .help = "a PNG, JPEG or BMP logo"},
        {.name = "--image-width",
         .kind = K::integer,
         .commands = PROCESS | RUN,
         .set =
             [](Options& o, const OptionValue& v) {
                 o.watermarks.image().scale_pct = static_cast<int>(v.whole);
                 return accepted();
             },
         .lo = 5,
         .hi = 100,
         .section = Section::watermark,
         .help = "logo width in % of the video width (default " + std::to_string(image.scale_pct) +
                 ")"},
        {.name = "--image-opacity",
         .kind = K::integer,
         .commands = PROCESS | RUN,
         .set =
             [](Options& o, const OptionValue& v) {
                 o.watermarks.image().opacity = static_cast<int>(v.whole);
                 return accepted();
             },
         .lo = 0,
         .hi = 100,
         .section = Section::watermark,
         .help = "as for text (default " + std::to_string(image.opacity) + ")"},
        {.name = "--image-rotation",
         .kind = K::integer,
         .commands = PROCESS | RUN,
         .set =
             [](Options& o, const OptionValue& v) {
                 o.watermarks.image().rotation = static_cast<int>(v.whole);
                 return accepted();
             },
         .lo = -180,
         .hi = 180,
         .section = Section::watermark,
         .help = "as for text (default " + std::to_string(image.rotation) + ")"},
        {.name = "--image-pos",
         .kind = K::text,
         .commands = PROCESS | RUN,
         .set =
             [](Options& o, const OptionValue& v) {
                 // Same steps as for --text-pos, applied to the image's own settings.
                 auto p = parse_placement(v.text);
                 if (!p) return bad_form();
                 place(o.watermarks.image(), *p);
                 return accepted();
             },
         .expect = position_expect,
         .syntax = "KEY|FX,FY",
         .section = Section::watermark,
         .help = "as for text (default " + image.pos_key + ")"},
    };
}

// What a value of `decl` must be, for messages.
std::string expected(const OptionSpec& decl) {
    // An explicit text wins; otherwise the limits are shown, "a whole number 2..40" for an integer
    // and "0..100" for a real. A text option whose setter can return bad_form therefore needs its
    // own expect, as limits say nothing about text.
    if (!decl.expect.empty()) return decl.expect;
    if (decl.kind == ValueKind::integer)
        return "a whole number " + num(decl.lo) + ".." + num(decl.hi);
    return num(decl.lo) + ".." + num(decl.hi);
}

// What follows the name in the help: the entry's own syntax if it has one, else the choices joined
// by "|" or the numeric range. A flag without syntax gives an empty string, and options_help then
// adds no space.
std::string syntax_of(const OptionSpec& decl) {
    if (!decl.syntax.empty()) return decl.syntax;
    if (decl.kind == ValueKind::choice) return listed(decl.choices, "|", "|");
    if (decl.kind == ValueKind::integer || decl.kind == ValueKind::real)
        return num(decl.lo) + ".." + num(decl.hi);
    return {};
}

// Matches the whole argument, so "--out=dir" and shortened names are not found. An option of
// another subcommand gives null as well. The pointer stays valid because the table is never
// changed once it is built.
const OptionSpec* find_option(Command command, const std::string& arg) {
    for (const OptionSpec& decl : option_table())
        if ((decl.commands & command) &&
            (arg == decl.name || (!decl.alias.empty() && arg == decl.alias)))
            return &decl;
    return nullptr;
}

// Checks `value` against the kind of `decl` and converts it; the error otherwise.
std::string check_value(const OptionSpec& decl, OptionValue& value) {
    const std::string name(decl.name);
    switch (decl.kind) {
        case ValueKind::flag:
        case ValueKind::text:
            // Nothing to convert; a text option that has a form to keep checks it in its setter.
            return {};
        case ValueKind::choice:
            // The comparison is exact, so upper and lower case matter.
            for (std::string_view c : decl.choices)
                if (value.text == c) return {};
            return "'" + value.text + "' is not a value of " + name + " (" +
                   listed(decl.choices, ", ", " or ") + ")";
        case ValueKind::integer: {
            const auto n = core::parse_integer(value.text);
            // The bounds are tested on the parsed integer before any setter narrows it, and both
            // ends are allowed: 2 and 40 pass for --text-size, 1 and 41 do not.
            if (!n || *n < decl.lo || *n > decl.hi) return name + " must be " + expected(decl);
            value.whole = *n;
            return {};
        }
        case ValueKind::real: {
            const auto n = parse_number(value.text);
            // With lo_open the lower limit itself is refused: for --seconds 0 fails and 0.5
            // passes, while --strength accepts 0.
            if (!n || *n < decl.lo || (decl.lo_open && *n == decl.lo) || *n > decl.hi)
                return name + " must be " + expected(decl);
            value.real = *n;
            return {};
        }
    }
    // Each case above returns, so only a kind without a case of its own would get here, and its
    // value would pass unchecked.
    return {};
}

}  // namespace

const std::vector<OptionSpec>& option_table() {
    // Built on the first call and kept until the program ends, so references and pointers into it
    // can be held freely.
    static const std::vector<OptionSpec> table = make_table();
    return table;
}

// Reads the arguments from left to right and returns the first error, or an empty string. On an
// error out keeps what earlier options stored, so the caller should not use it. When an option
// that overwrites its field is given twice, the later value wins.
std::string parse_options(Command command, const std::vector<std::string>& args, Options* out) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") {
            // All that follows "--" is positional, even words with a leading dash, so a file named
            // "-clip.mp4" can be given.
            out->positional.insert(out->positional.end(), args.begin() + static_cast<long>(i) + 1,
                                   args.end());
            break;
        }
        // An empty argument lands here too and is kept as a positional; the length test also keeps
        // a[0] from being read on an empty string.
        if (a.size() < 2 || a[0] != '-') {  // "-" alone names a file
            out->positional.push_back(a);
            continue;
        }
        const OptionSpec* decl = find_option(command, a);
        if (!decl) return "unknown option '" + a + "'";
        const std::string name(decl->name);
        OptionValue value;
        if (decl->kind != ValueKind::flag) {
            if (i + 1 >= args.size()) return name + " needs " + std::string(decl->needs);
            // Takes the next argument without looking at it, so "--text-rotation -90" works, and
            // "--out --help" names a folder called --help. The index moves on, so the loop does
            // not read the value again as an option.
            value.text = args[++i];
            // Catches an argument that is present but empty, as a quoted shell variable without a
            // value would give.
            if (decl->non_empty && value.text.empty())
                return name + " needs " + std::string(decl->needs);
            if (std::string err = check_value(*decl, value); !err.empty()) return err;
        }
        // Runs only once the value has passed check_value; setters that cast or dereference
        // without a test depend on this order.
        const SetResult r = decl->set(*out, value);
        // Without a reason the message is built from the table, as in "--text-color must be R,G,B
        // (0..255 each) or #RRGGBB"; with one, the reason follows the option's name.
        if (!r.ok)
            return r.why.empty() ? name + " must be " + expected(*decl) : name + ": " + r.why;
        // Help ends parsing with success, so a later mistake is not reported; an error before
        // --help still is.
        if (out->help) return {};
    }
    return {};
}

// Lays out the help in two columns, the option on the left and its text from HELP_COLUMN on. Only
// options of the given command appear.
std::string options_help(Command command) {
    struct Group {
        Section section;
        const char* heading;
    };
    // Sets the order of the groups in the output. An option whose section is not listed here would
    // be parsed but would not show in any help.
    static constexpr Group groups[] = {
        {Section::removal, "removal:\n"},
        {Section::output, "output:\n"},
        {Section::general, ""},
        {Section::watermark, "added watermarks (stamped on every output):\n"},
    };
    std::string out;
    for (const Group& g : groups) {
        std::string block;
        for (const OptionSpec& decl : option_table()) {
            if (!(decl.commands & command) || decl.section != g.section) continue;
            // process_help replaces the general text for the process command only; an empty one
            // falls back to help.
            const std::string& text =
                command == PROCESS && !decl.process_help.empty() ? decl.process_help : decl.help;
            std::string left = "  ";
            if (!decl.alias.empty()) left += std::string(decl.alias) + ", ";
            left += decl.name;
            if (const std::string s = syntax_of(decl); !s.empty()) left += " " + s;
            // Pads up to the text column, with at least one space. "  --region
            // X,Y,W,H[,START,END]" has 30 characters and gets 2 spaces; a left part of 32 or more
            // gets two spaces and pushes its first line to the right.
            left += left.size() < HELP_COLUMN ? std::string(HELP_COLUMN - left.size(), ' ') : "  ";
            std::size_t start = 0;
            for (;;) {
                const std::size_t nl = text.find('\n', start);
                // The first line of the text follows the option, and later lines are indented to
                // the same column. start is 0 only on the first pass, since it then moves beyond a
                // line break. On the last line nl is npos and substr stops at the end of the text;
                // only there is "(repeatable)" added.
                block += (start == 0 ? left : std::string(HELP_COLUMN, ' ')) +
                         text.substr(start, nl - start) +
                         (nl == std::string::npos && decl.repeatable ? " (repeatable)\n" : "\n");
                if (nl == std::string::npos) break;
                start = nl + 1;
            }
        }
        // Drops the heading together with an empty group: detect takes only --json and --help, so
        // its help shows none of the removal, output or watermark headings.
        if (block.empty()) continue;
        // Puts a blank line between groups that are printed, not before the first.
        if (!out.empty()) out += "\n";
        out += g.heading + block;
    }
    return out;
}

}  // namespace cli
