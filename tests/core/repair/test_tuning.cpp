/*
 * Checks how Tuning::from_environment turns environment variables into settings, and how
 * TextureMemory stores its values. Each tuning test first builds a CleanTuningEnv, so that it
 * starts from the defaults, then lays ScopedEnv overrides on top and looks at the result through
 * read() or, where an error is wanted, through from_environment() itself. The clean environment
 * has to be declared before the overrides, since building it later would unset them again. Every
 * setting has a CLEARFRAME_ name and an older ZEPLO_ alias, and the table test runs the same four
 * cases over all of them.
 */
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/repair/run_state.h"
#include "core/repair/tuning.h"
#include "support/scoped_env.h"

namespace {

using core::Tuning;
using testing_support::ScopedEnv;

// Every name the reader looks at, unset for the scope: the table below must
// not depend on the environment the tests run in.
class CleanTuningEnv {
public:
    // Makes 36 guards, 18 names under two prefixes. Clearing only one spelling would let the other
    // one in the developer's shell change the defaults.
    CleanTuningEnv() {
        for (const char* name : NAMES)
            for (const char* prefix : {"CLEARFRAME_", "ZEPLO_"})
                _envs.push_back(std::make_unique<ScopedEnv>((std::string(prefix) + name).c_str(),
                                                            std::nullopt));
    }

private:
    // Names without their prefix. A setting added to the reader belongs here and in the rows table
    // below, or a value from outside could reach the tests.
    static constexpr const char* NAMES[] = {
        "PAD",        "NOTEX",          "TSTATE",         "TSTATE_ALPHA", "TEX_AMP",    "FLOW",
        "FLOW_ALPHA", "FLOW_ALPHA_MIN", "FLOW_ALPHA_MAX", "MOTION_REF",   "FLOW_SHARP", "FLOW_CUT",
        "FLOW_LO",    "FLOW_HI",        "DEBLEND",        "TEMPORAL",     "LOOKAHEAD",
        "HELD_FRAMES"};
    // Keeps the guards alive as long as this object. Each one handles a different variable, so the
    // order in which they are destroyed does not matter.
    std::vector<std::unique_ptr<ScopedEnv>> _envs;
};

// For input that must be accepted. An error is recorded as a non-fatal failure and the defaults
// are returned, so the caller's remaining checks still run. The error text is only evaluated when
// the check fails.
Tuning read() {
    auto t = Tuning::from_environment();
    EXPECT_TRUE(t) << t.error();
    return t.value_or({});
}

}  // namespace

TEST(Tuning, DefaultsWithNothingSet) {
    CleanTuningEnv clean;
    const Tuning t = read();
    EXPECT_EQ(t.pad, 0);
    EXPECT_FALSE(t.notex);
    EXPECT_TRUE(t.tstate);
    EXPECT_EQ(t.tstate_alpha, 0.6);
    EXPECT_EQ(t.tex_amp, 1.3);
    EXPECT_TRUE(t.deblend);
    EXPECT_TRUE(t.temporal);
    EXPECT_EQ(t.lookahead, 150);
    EXPECT_TRUE(t.held_frames);
    EXPECT_TRUE(t.flow.enabled);
    EXPECT_FALSE(t.flow.alpha);
    EXPECT_EQ(t.flow.alpha_min, 0.5);
    EXPECT_EQ(t.flow.alpha_max, 0.85);
    EXPECT_EQ(t.flow.motion_ref, 10.0);
    EXPECT_EQ(t.flow.sharp, 0.15);
    EXPECT_EQ(t.flow.cut, 30.0);
    EXPECT_EQ(t.flow.lo, 2.5);
    EXPECT_EQ(t.flow.hi, 0.3);
}

// The new name, the old alias, and both at once (the new name wins), for
// every switch.
TEST(Tuning, NewNameOldAliasAndBothSet) {
    struct Row {
        const char* name;
        const char* value;  // given to the name under test
        const char* other;  // given to the other prefix when both are set
        // A plain function pointer is enough because the lambdas capture nothing. The decimal rows
        // compare with ==, so the text must parse to the same double as the literal.
        bool (*holds)(const Tuning&);
    };
    // A row only proves something if its test is false both for the default and for `other`: PAD
    // expects 30, while the default is 0 and the other value 7. NOTEX uses an empty `other`
    // because that reads as unset. FLOW_ALPHA_MAX at 0.2 lies below the default minimum of 0.5 and
    // must still be read without an error.
    const Row rows[] = {
        {"PAD", "30", "7", [](const Tuning& t) { return t.pad == 30; }},
        {"NOTEX", "1", "", [](const Tuning& t) { return t.notex; }},
        {"TSTATE", "0", "1", [](const Tuning& t) { return !t.tstate; }},
        {"TSTATE_ALPHA", "0.25", "0.9", [](const Tuning& t) { return t.tstate_alpha == 0.25; }},
        {"TEX_AMP", "2", "1", [](const Tuning& t) { return t.tex_amp == 2.0; }},
        {"FLOW", "0", "1", [](const Tuning& t) { return !t.flow.enabled; }},
        {"FLOW_ALPHA", "0.4", "0.7", [](const Tuning& t) { return t.flow.alpha == 0.4; }},
        {"FLOW_ALPHA_MIN", "0.1", "0.2", [](const Tuning& t) { return t.flow.alpha_min == 0.1; }},
        {"FLOW_ALPHA_MAX", "0.9", "0.2", [](const Tuning& t) { return t.flow.alpha_max == 0.9; }},
        {"MOTION_REF", "4", "5", [](const Tuning& t) { return t.flow.motion_ref == 4.0; }},
        {"FLOW_SHARP", "0.5", "0.6", [](const Tuning& t) { return t.flow.sharp == 0.5; }},
        {"FLOW_CUT", "12.5", "13", [](const Tuning& t) { return t.flow.cut == 12.5; }},
        {"FLOW_LO", "3", "4", [](const Tuning& t) { return t.flow.lo == 3.0; }},
        {"FLOW_HI", "0.6", "0.7", [](const Tuning& t) { return t.flow.hi == 0.6; }},
        {"DEBLEND", "0", "1", [](const Tuning& t) { return !t.deblend; }},
        {"TEMPORAL", "0", "1", [](const Tuning& t) { return !t.temporal; }},
        {"LOOKAHEAD", "30", "60", [](const Tuning& t) { return t.lookahead == 30; }},
        {"HELD_FRAMES", "0", "1", [](const Tuning& t) { return !t.held_frames; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string fresh = std::string("CLEARFRAME_") + row.name;
        const std::string old = std::string("ZEPLO_") + row.name;
        {
            // The row must fail on the defaults, otherwise the positive checks below would pass
            // without the variable being read at all.
            CleanTuningEnv clean;
            EXPECT_FALSE(row.holds(read()));
        }
        {
            CleanTuningEnv clean;
            ScopedEnv env(fresh.c_str(), row.value);
            EXPECT_TRUE(row.holds(read())) << "new name";
        }
        {
            CleanTuningEnv clean;
            ScopedEnv env(old.c_str(), row.value);
            EXPECT_TRUE(row.holds(read())) << "old alias";
        }
        {
            CleanTuningEnv clean;
            ScopedEnv a(fresh.c_str(), row.value);
            ScopedEnv b(old.c_str(), row.other);
            EXPECT_TRUE(row.holds(read())) << "both set, new name wins";
        }
        {
            // The mirror case catches a reader that mixes the two names. If either TSTATE being
            // "0" turned it off, the block above would pass, but here the new name says "1" and
            // the old "0", and it must stay on.
            CleanTuningEnv clean;
            ScopedEnv a(fresh.c_str(), row.other);
            ScopedEnv b(old.c_str(), row.value);
            EXPECT_FALSE(row.holds(read())) << "both set, old alias loses";
        }
    }
}

TEST(Tuning, PadMustBeWholeAndAtMost4096) {
    CleanTuningEnv clean;
    // Spaces around the number and a leading plus are accepted, negative values pass, and the
    // upper limit itself is still allowed.
    const std::pair<const char*, long long> good[] = {{"0", 0},  {"30", 30}, {" 12 ", 12},
                                                      {"+7", 7}, {"-5", -5}, {"4096", 4096}};
    for (auto [text, value] : good) {
        ScopedEnv env("CLEARFRAME_PAD", text);
        EXPECT_EQ(read().pad, value) << text;
    }
    // An empty value is an error here, unlike for the decimals and switches, and 4097 is the first
    // number above the limit.
    for (const char* bad : {"abc", "1.5", "", "12px", "4097"}) {
        ScopedEnv env("CLEARFRAME_PAD", bad);
        EXPECT_FALSE(Tuning::from_environment()) << bad;
    }
    // The message has to name the variable that was really set, so a user of the old alias is not
    // pointed to a name they never used.
    const struct {
        const char* name;
        const char* value;
        const char* message;
    } messages[] = {
        {"CLEARFRAME_PAD", "abc", "CLEARFRAME_PAD must be a whole number, not \"abc\""},
        {"ZEPLO_PAD", "abc", "ZEPLO_PAD must be a whole number, not \"abc\""},
        {"ZEPLO_PAD", "5000", "ZEPLO_PAD is too large: 5000 (at most 4096)"},
    };
    for (const auto& m : messages) {
        ScopedEnv env(m.name, m.value);
        const auto t = Tuning::from_environment();
        // Fatal on purpose: error() may only be read when there is no value.
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error(), m.message);
    }
    // A good new name hides a broken old one.
    ScopedEnv a("CLEARFRAME_PAD", "3");
    ScopedEnv b("ZEPLO_PAD", "abc");
    EXPECT_EQ(read().pad, 3);
}

TEST(Tuning, DecimalsThatAreNotNumbersGiveTheDefault) {
    CleanTuningEnv clean;
    {
        ScopedEnv env("CLEARFRAME_TEX_AMP", "0.75");
        EXPECT_DOUBLE_EQ(read().tex_amp, 0.75);
    }
    // Bad decimals fall back silently, where a bad PAD is reported: read() would record a failure
    // if any of these gave an error. "nan" and "inf" are in the list because common number parsers
    // accept them.
    for (const char* bad : {"", "abc", "0.5x", "nan", "inf"}) {
        ScopedEnv amp("CLEARFRAME_TEX_AMP", bad);
        ScopedEnv alpha("CLEARFRAME_FLOW_ALPHA", bad);
        ScopedEnv cut("CLEARFRAME_FLOW_CUT", bad);
        const Tuning t = read();
        EXPECT_DOUBLE_EQ(t.tex_amp, 1.3) << bad;
        EXPECT_FALSE(t.flow.alpha) << bad;
        EXPECT_EQ(t.flow.cut, 30.0) << bad;
    }
    // Only "0" turns a switch off; an empty NOTEX counts as unset.
    for (const char* v : {"1", "00", "no", ""}) {
        // The value is compared as text, not as a number, so "00" leaves the switches on although
        // it equals zero.
        ScopedEnv flow("CLEARFRAME_FLOW", v);
        ScopedEnv tstate("CLEARFRAME_TSTATE", v);
        ScopedEnv deblend("CLEARFRAME_DEBLEND", v);
        const Tuning t = read();
        EXPECT_TRUE(t.flow.enabled) << v;
        EXPECT_TRUE(t.tstate) << v;
        EXPECT_TRUE(t.deblend) << v;
    }
    ScopedEnv notex("CLEARFRAME_NOTEX", "");
    EXPECT_FALSE(read().notex);
}

TEST(TextureMemory, OneEntryPerBoxAndClearEmpties) {
    core::TextureMemory memory;
    EXPECT_FALSE(memory.m(1, 2, 3, 4));
    memory.set_m(1, 2, 3, 4, 0.25);
    EXPECT_EQ(memory.m(1, 2, 3, 4), 0.25);
    // Differs from the stored key in the last number only, so all four must take part in the
    // lookup.
    EXPECT_FALSE(memory.m(1, 2, 3, 5));
    memory.set_m(1, 2, 3, 4, 0.5);
    EXPECT_EQ(memory.m(1, 2, 3, 4), 0.5);
    // Still one entry after two writes to the same key and a lookup of a key that was not there:
    // writing replaces, and asking must not insert.
    EXPECT_EQ(memory.size(), 1u);
    memory.clear();
    EXPECT_FALSE(memory.m(1, 2, 3, 4));
    // Two runs never share an entry.
    core::RunState a;
    core::RunState b;
    a.texture.set_m(1, 2, 3, 4, 0.25);
    EXPECT_FALSE(b.texture.m(1, 2, 3, 4));
}
