/*
 * Pins down how Expected carries either a value or an error text, and how removal modes are
 * spelled. The helpers return a plain value or a Failure, and both convert to the result type by
 * themselves.
 */
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "core/base/expected.h"
#include "core/base/region.h"

namespace {

core::Expected<int> half(int n) {
    if (n % 2) return core::Failure{std::to_string(n) + " is odd"};
    return n / 2;
}

}  // namespace

TEST(Expected, HoldsAValueOrAnError) {
    const auto good = half(8);
    ASSERT_TRUE(good.has_value());
    EXPECT_TRUE(static_cast<bool>(good));
    EXPECT_EQ(good.value(), 4);
    EXPECT_EQ(*good, 4);
    // Asking a good result for its error is allowed and gives an empty text.
    EXPECT_EQ(good.error(), "");

    const auto bad = half(7);
    EXPECT_FALSE(bad.has_value());
    EXPECT_FALSE(static_cast<bool>(bad));
    EXPECT_EQ(bad.error(), "7 is odd");
    EXPECT_EQ(bad.value_or(-1), -1);
    // Reading the value of a failure throws; value_or is the way to get a fallback instead.
    EXPECT_THROW(static_cast<void>(bad.value()), std::logic_error);
}

TEST(Expected, MoveOnlyValuesAndMemberAccess) {
    const auto make = [](int n) -> core::Expected<std::unique_ptr<int>> {
        if (n < 0) return core::Failure{"negative"};
        return std::make_unique<int>(n);
    };
    const auto p = make(3);
    ASSERT_TRUE(p);
    // The first star gives the unique_ptr, the second the int.
    EXPECT_EQ(**p, 3);
    EXPECT_FALSE(make(-1));
    EXPECT_EQ(make(-1).error(), "negative");

    core::Expected<std::string> s = std::string("xyz");
    EXPECT_EQ(s->size(), 3u);
    // Assigning a Failure drops the string held before.
    s = core::Failure{"gone"};
    EXPECT_FALSE(s);
    EXPECT_EQ(s.error(), "gone");
}

TEST(RemovalMode, NamesRoundTrip) {
    using core::RemovalMode;
    for (RemovalMode m : {RemovalMode::smart_fill, RemovalMode::blur, RemovalMode::mosaic})
        EXPECT_EQ(core::parse_mode(core::mode_name(m)), m);
    EXPECT_EQ(core::mode_name(RemovalMode::smart_fill), "smart_fill");
    EXPECT_EQ(core::mode_name(RemovalMode::blur), "blur");
    EXPECT_EQ(core::mode_name(RemovalMode::mosaic), "mosaic");
    EXPECT_EQ(core::parse_mode("sharpen"), std::nullopt);
    // Names are matched with exact case.
    EXPECT_EQ(core::parse_mode("Blur"), std::nullopt);
}
