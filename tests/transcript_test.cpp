// SPDX-License-Identifier: GPL-2.0-or-later
// The transcript's store on its own: a set of texts in one block with an
// open-addressing table, which grows as texts come. Each case fills it past
// several growths of both.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calls/transcript.h"

namespace {

class TranscriptStore : public ::testing::Test {
protected:
    void TearDown() override { transcript_clear(&transcript_); }
    Transcript transcript_{};
};

TEST_F(TranscriptStore, HoldsEachTextOnceThroughEveryGrowth)
{
    std::vector<std::string> texts;
    for (int i = 0; i < 20000; ++i)
        texts.push_back("line " + std::to_string(i) + ": the parcel was sent on Monday");
    for (const auto &text : texts)
        ASSERT_TRUE(transcript_add(&transcript_, text.c_str())) << text;
    for (const auto &text : texts) {
        ASSERT_TRUE(transcript_contains(&transcript_, text.c_str())) << text;
        ASSERT_FALSE(transcript_add(&transcript_, text.c_str())) << "a repeat: " << text;
    }
    EXPECT_FALSE(transcript_contains(&transcript_, "line 20000: the parcel was sent on Monday"));
    EXPECT_EQ(transcript_.count_, texts.size());
}

// Texts that begin alike, or differ only at their end, are different texts;
// the empty text is one too; a text longer than the block is stored whole.
TEST_F(TranscriptStore, ComparesWholeTextsByteForByte)
{
    const std::string long_text(70000, 'x');
    const std::vector<std::string> texts = {
        "", "a", "ab", "abc", "abc ", " abc", "ABC", "caf\xc3\xa9", "cafe", long_text,
        long_text + "y",
    };
    for (const auto &text : texts)
        EXPECT_TRUE(transcript_add(&transcript_, text.c_str())) << '"' << text.size() << '"';
    for (const auto &text : texts) {
        EXPECT_TRUE(transcript_contains(&transcript_, text.c_str()));
        EXPECT_FALSE(transcript_add(&transcript_, text.c_str()));
    }
    EXPECT_FALSE(transcript_contains(&transcript_, "abcd"));
    EXPECT_FALSE(transcript_contains(&transcript_, std::string(69999, 'x').c_str()));
}

TEST_F(TranscriptStore, IsEmptyAgainOnceCleared)
{
    ASSERT_TRUE(transcript_add(&transcript_, "hello"));
    transcript_clear(&transcript_);
    EXPECT_FALSE(transcript_contains(&transcript_, "hello"));
    EXPECT_TRUE(transcript_add(&transcript_, "hello"));
}

} // namespace
