// SPDX-License-Identifier: GPL-2.0-or-later
// Names and lines from the service shaped for showing: one line, bounded,
// cut between clusters, nothing visible is no name, and a name never turns
// the direction of the line it stands in.
#include <gtest/gtest.h>

#include <string>

#include <glib.h>

#include "text/text.h"

namespace {

std::string repeat(const std::string &text, size_t times)
{
    std::string all;
    for (size_t i = 0; i < times; ++i)
        all += text;
    return all;
}

const std::string fsi = "\u2068", pdi = "\u2069", ellipsis = "\u2026";
const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";
const std::string flag = "\U0001F1E9\U0001F1EA"; // two regional indicators
const std::string acute = "\u0301";

struct NameCase {
    const char *label;
    std::string name;
    std::string shown;
};

void PrintTo(const NameCase &c, std::ostream *os) { *os << c.label; }

class ShapedName : public ::testing::TestWithParam<NameCase> {};

TEST_P(ShapedName, IsBoundedOneLineAndLeavesTheLineItsDirection)
{
    const NameCase &c = GetParam();
    const std::string shown = name_to_show(c.name.c_str());
    EXPECT_EQ(shown, c.shown);
    EXPECT_TRUE(g_utf8_validate(shown.c_str(), -1, nullptr));
    // Pidgin cuts a speaker's name at about 1,024 bytes, inside a character.
    EXPECT_LT(shown.size(), 512u);
    EXPECT_EQ(shows_nothing(c.name.c_str()), c.shown.empty());
    // Shaped twice, a name stays as it was shaped once (what a title set
    // from the shown form gives back): except for the isolate around it.
    if (!shown.empty() && shown.compare(0, fsi.size(), fsi) != 0) {
        EXPECT_EQ(name_to_show(shown.c_str()), shown);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ShapedName,
    ::testing::Values(
        NameCase{"plain", "Pat Smith", "Pat Smith"}, NameCase{"leading space kept", " Pat", " Pat"},
        NameCase{"accented", "Ren\u00e9 Z", "Ren\u00e9 Z"},
        NameCase{"breaks", "Pat\nSmith\u2028x\u2029y\u0085z", "Pat Smith x y z"},
        // Nothing visible: no name.
        NameCase{"empty", "", ""}, NameCase{"blank", " \t\u2003\u00a0", ""},
        NameCase{"zero-width alone", "\u200b\u200d\ufeff", ""},
        NameCase{"marks alone", "\u0301\u0302\u0303", ""},
        NameCase{"bidi controls alone", "\u202e\u2067\u200f", ""},
        NameCase{"filler", "\u3164\u3164", ""},
        NameCase{"long invisible run", repeat("\u200e", 3000), ""},
        NameCase{"breaks alone", "\n\u2028", ""},
        // Long invisible runs go; short ones stay.
        NameCase{"3000 LRM before", repeat("\u200e", 3000) + "Eve", "Eve"},
        NameCase{"run inside", "Ev" + repeat("\u200b", 40) + "e", "Eve"},
        NameCase{"joiner kept", "Ev\u200de", "Ev\u200de"},
        NameCase{"three kept", "a\u200b\u200c\u2060b", "a\u200b\u200c\u2060b"},
        NameCase{"subdivision flag kept",
                 "\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F",
                 "\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F"},
        // Right-to-left text and bidi controls: isolated, closed inside.
        NameCase{"hebrew", "\u05d3\u05e0\u05d4", fsi + "\u05d3\u05e0\u05d4" + pdi},
        NameCase{"arabic after latin", "Pat \u0633", fsi + "Pat \u0633" + pdi},
        NameCase{"RLM first", "\u200fPat", fsi + "\u200fPat" + pdi},
        NameCase{"ALM first", "\u061cPat", fsi + "\u061cPat" + pdi},
        NameCase{"LRM", "\u200ePat", fsi + "\u200ePat" + pdi},
        NameCase{"RLO", "\u202ePat", fsi + "\u202ePat\u202c" + pdi},
        NameCase{"RLI", "\u2067Pat", fsi + "\u2067Pat\u2069" + pdi},
        NameCase{"closed already", "\u202ePat\u202c", fsi + "\u202ePat\u202c" + pdi},
        NameCase{"stray PDI would close ours", "Pat\u2069\u05d0", fsi + "Pat\u05d0" + pdi},
        NameCase{"stray PDF", "Pat\u202c", fsi + "Pat\u202c" + pdi},
        // Bounded at 64 characters, cut between clusters.
        NameCase{"64 ascii", repeat("a", 64), repeat("a", 64)},
        NameCase{"65 ascii", repeat("a", 65), repeat("a", 63) + ellipsis},
        NameCase{"5000 ascii", repeat("x", 5000), repeat("x", 63) + ellipsis},
        NameCase{"64 accented", repeat("\u00e9", 64), repeat("\u00e9", 64)},
        NameCase{"5000 accented", repeat("\u00e9", 5000), repeat("\u00e9", 63) + ellipsis},
        NameCase{"5000 emoji", repeat("\U0001F642", 5000), repeat("\U0001F642", 63) + ellipsis},
        NameCase{"families", repeat(family, 20), repeat(family, 9) + ellipsis},
        NameCase{"flags", repeat(flag, 40), repeat(flag, 31) + ellipsis},
        NameCase{"odd indicator pairs", "\U0001F1E9" + repeat(flag, 40),
                 "\U0001F1E9\U0001F1E9" + repeat("\U0001F1EA\U0001F1E9", 30) + ellipsis},
        NameCase{"decomposed", repeat("e" + acute, 40), repeat("e" + acute, 31) + ellipsis},
        NameCase{"skin tones", repeat("\U0001F44B\U0001F3FD", 40),
                 repeat("\U0001F44B\U0001F3FD", 31) + ellipsis},
        NameCase{"variation selectors", repeat("\u2764\ufe0f", 40),
                 repeat("\u2764\ufe0f", 31) + ellipsis},
        // A pile of marks keeps its first ones; the name goes on.
        NameCase{"marks piled", "a" + repeat(acute, 1000) + "bc", "a" + repeat(acute, 15) + "bc"},
        NameCase{"piles", repeat("a" + repeat(acute, 1000), 10),
                 repeat("a" + repeat(acute, 15), 3) + ellipsis},
        // Cut inside what it opened: closed after the cut.
        NameCase{"cut override", "\u202e" + repeat("x", 100),
                 fsi + "\u202e" + repeat("x", 62) + ellipsis + "\u202c" + pdi}),
    [](const ::testing::TestParamInfo<NameCase> &info) {
        std::string name = info.param.label;
        for (char &c : name)
            if (!g_ascii_isalnum(c))
                c = '_';
        return name;
    });

// Text that is not UTF-8 (a truncated character at the end, stray bytes) is
// read with each invalid byte as U+FFFD, never past its end.
TEST(ShapedName, InvalidBytesReadAsReplacementCharacters)
{
    EXPECT_EQ(name_to_show("P\xc3"), "P\ufffd");
    EXPECT_EQ(name_to_show("\xff\xfe"), "\ufffd\ufffd");
    EXPECT_EQ(line_to_show("ok \xe2\x80", 80), "ok \ufffd\ufffd");
    EXPECT_EQ(name_on_one_line("\xd7"), "\ufffd");
}

TEST(ShapedName, NullIsNoName)
{
    EXPECT_EQ(name_to_show(nullptr), "");
    EXPECT_TRUE(shows_nothing(nullptr));
    EXPECT_EQ(name_on_one_line(nullptr), "");
    EXPECT_EQ(line_to_show(nullptr, 80), "");
}

// A log keeps the whole name: on one line, closing what it opens, nothing
// cut or dropped.
TEST(NameOnOneLine, KeepsTheWholeName)
{
    const std::string long_name = repeat("\u200e", 3000) + repeat("x", 5000);
    EXPECT_EQ(name_on_one_line(long_name.c_str()), long_name);
    EXPECT_EQ(name_on_one_line("\u202ePat\nSmith"), "\u202ePat Smith\u202c");
    EXPECT_EQ(name_on_one_line("\u2067a\u202cb"), "\u2067a\u202cb\u2069");
}

struct LineCase {
    const char *label;
    std::string line;
    std::string shown;
};

void PrintTo(const LineCase &c, std::ostream *os) { *os << c.label; }

class ShapedLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(ShapedLine, IsOneLineCutBetweenClusters)
{
    const LineCase &c = GetParam();
    const std::string shown = line_to_show(c.line.c_str(), 80);
    EXPECT_EQ(shown, c.shown);
    EXPECT_TRUE(g_utf8_validate(shown.c_str(), -1, nullptr));
    EXPECT_LE(g_utf8_strlen(shown.c_str(), -1), 80);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ShapedLine,
    ::testing::Values(
        LineCase{"short", "my order is late", "my order is late"},
        LineCase{"separators", "a\nb\r\nc\u2028d\u2029e\u0085f\tg", "a b  c d e f g"},
        LineCase{"80", repeat("x", 80), repeat("x", 80)},
        LineCase{"81", repeat("x", 81), repeat("x", 79) + ellipsis},
        // The cut would fall inside the family: it goes whole.
        LineCase{"family at the cut", repeat("x", 78) + family + "!", repeat("x", 78) + ellipsis},
        LineCase{"flag at the cut", repeat("x", 78) + flag + "!", repeat("x", 78) + ellipsis},
        LineCase{"mark at the cut", repeat("x", 78) + "e" + acute + "!",
                 repeat("x", 78) + ellipsis},
        // A letter under 1,000 marks leaves the caller's words after it.
        LineCase{"piled marks", "a" + repeat(acute, 1000) + " please help me",
                 "a" + repeat(acute, 15) + " please help me"}),
    [](const ::testing::TestParamInfo<LineCase> &info) {
        std::string name = info.param.label;
        for (char &c : name)
            if (!g_ascii_isalnum(c))
                c = '_';
        return name;
    });

} // namespace
