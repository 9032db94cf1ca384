#include "common/variant.h"

#include <gtest/gtest.h>

namespace orvik {
namespace {

constexpr uint32_t kAnsi = 1252;

TEST(VariantToText, ScalarKinds) {
  EXPECT_EQ(VariantToText(TVariant(), kAnsi), u"");
  EXPECT_EQ(VariantToText(TVariant(TVarNull{}), kAnsi), u"");
  EXPECT_EQ(VariantToText(TVariant(true), kAnsi), u"True");
  EXPECT_EQ(VariantToText(TVariant(false), kAnsi), u"False");
  EXPECT_EQ(VariantToText(TVariant(-42), kAnsi), u"-42");
  EXPECT_EQ(VariantToText(TVariant(uint64_t{18446744073709551615u}), kAnsi),
            u"18446744073709551615");
  EXPECT_EQ(VariantToText(TVariant(2.5), kAnsi), u"2.5");

  TDateTime t = 0;
  ASSERT_TRUE(TryEncodeDateTime(2024, 3, 5, 14, 10, 0, 0, t));
  EXPECT_EQ(VariantToText(TVariant(TVarDate{t}), kAnsi), u"3/5/2024");
}

TEST(VariantToText, StringsPassThroughTheCodePage) {
  // Characters of the ANSI code page survive, others become its default character.
  EXPECT_EQ(VariantToText(TVariant(u"caf\u00e9 \u20ac"), kAnsi), u"caf\u00e9 \u20ac");
  EXPECT_EQ(VariantToText(TVariant(u"\u03a9mega"), kAnsi), u"?mega");
  // Cyrillic in code page 1251: its bytes, read as ANSI text, go out unchanged on the link.
  EXPECT_EQ(VariantToText(TVariant(u"\u0416"), 1251), u"\u00c6");
  EXPECT_EQ(VariantToText(TVariant(u""), kAnsi), u"");
}

TEST(VariantToText, ArraysShowTheirBounds) {
  TVariant a = TVariant::Array1D({u"a", u"b", u"c", u"d"});
  EXPECT_EQ(VariantToText(a, kAnsi), u"array[0..3]");
  TVarArray two;
  two.Bounds = {{0, 1}, {0, 2}};
  two.Elements.resize(6);
  EXPECT_EQ(VariantToText(TVariant(two), kAnsi), u"array[0..1 0..2]");
}

TEST(VariantArrayToText, JoinsShortArrays) {
  EXPECT_EQ(VariantArrayToText(TVariant::Array1D({u"a", u"b", u"c"}), 4, kAnsi, u" | "),
            u"a | b | c");
  EXPECT_EQ(VariantArrayToText(TVariant::Array1D({1, 2, 3, 4}), 4, kAnsi, u" | "),
            u"1 | 2 | 3 | 4");
  EXPECT_EQ(VariantArrayToText(TVariant::Array1D({1, 2, 3, 4, 5}), 4, kAnsi, u" | "),
            u"array[0..4]");
  EXPECT_EQ(VariantArrayToText(TVariant::Array1D({}), 4, kAnsi, u" | "), u"");
  // Indexes above the limit are cut off, even the first one.
  EXPECT_EQ(VariantArrayToText(TVariant::Array1D({1, 2, 3}, 3), 4, kAnsi, u" | "), u"1 | 2 | ...");
  EXPECT_EQ(VariantArrayToText(TVariant::Array1D({1, 2}, 7), 4, kAnsi, u" | "), u" | ...");
  EXPECT_EQ(VariantArrayToText(TVariant(u"x"), 4, kAnsi, u" | "), u"x");
}

TEST(FloatToGeneralText, FixedWhileItFitsElseScientific) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.333333333333333"},
      {123456789012345.0, "123456789012345"},
      {1234567890123456.0, "1.23456789012346E15"},
      {1e20, "1E20"},
      {0.00001, "0.00001"},
      {1.5e-7, "1.5E-7"},
  };
  for (const Case& c : cases) EXPECT_EQ(FloatToGeneralText(c.value), c.text) << c.text;
}

}  // namespace
}  // namespace orvik
