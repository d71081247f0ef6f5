// SPDX-License-Identifier: GPL-2.0-or-later
// The transcript's store on its own: a set of texts in blocks with an
// open-addressing table, both growing as texts come. Each case fills it past
// several growths of both.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calls/transcript.h"

namespace {

class TranscriptStore : public ::testing::Test {
protected:
    void TearDown() override { transcript_clear(&transcript_); }

    // The stored text, and whether it was added.
    std::pair<const char *, bool> add(const std::string &text)
    {
        bool added = false;
        const char *stored = transcript_add(&transcript_, text.c_str(), &added);
        return {stored, added};
    }

    Transcript transcript_{};
};

// Every text once; a repeat finds the stored one; a stored text never moves
// (run under ASan, a moved or freed block is caught on the read).
TEST_F(TranscriptStore, HoldsEachTextOnceWhereItWasStored)
{
    std::vector<std::string> texts;
    for (int i = 0; i < 20000; ++i)
        texts.push_back("line " + std::to_string(i) + ": the parcel was sent on Monday");
    std::vector<const char *> stored;
    for (const auto &text : texts) {
        const auto [at, added] = add(text);
        ASSERT_TRUE(added) << text;
        ASSERT_STREQ(at, text.c_str());
        stored.push_back(at);
    }
    for (size_t i = 0; i < texts.size(); ++i) {
        ASSERT_TRUE(transcript_contains(&transcript_, texts[i].c_str())) << texts[i];
        const auto [at, added] = add(texts[i]);
        ASSERT_FALSE(added) << "a repeat: " << texts[i];
        ASSERT_EQ(at, stored[i]) << "found where it was stored";
        ASSERT_STREQ(stored[i], texts[i].c_str());
    }
    EXPECT_FALSE(transcript_contains(&transcript_, "line 20000: the parcel was sent on Monday"));
    EXPECT_EQ(transcript_.count_, texts.size());
}

// Texts that begin alike, or differ only at their end, are different texts;
// the empty text is one too; a text longer than a block is stored whole, and
// the texts after it go on in blocks of their own.
TEST_F(TranscriptStore, ComparesWholeTextsByteForByte)
{
    const std::string long_text(70000, 'x');
    const std::vector<std::string> texts = {
        "",
        "a",
        "ab",
        "abc",
        "abc ",
        " abc",
        "ABC",
        "caf\xc3\xa9",
        "cafe",
        long_text,
        "after it",
        long_text + "y",
        std::string(4095, 'z'),
        std::string(4096, 'z'),
        "last",
    };
    for (const auto &text : texts) {
        const auto [at, added] = add(text);
        EXPECT_TRUE(added) << text.size() << " bytes";
        EXPECT_EQ(at, text) << text.size() << " bytes";
    }
    for (const auto &text : texts) {
        EXPECT_TRUE(transcript_contains(&transcript_, text.c_str()));
        EXPECT_FALSE(add(text).second);
    }
    EXPECT_FALSE(transcript_contains(&transcript_, "abcd"));
    EXPECT_FALSE(transcript_contains(&transcript_, std::string(69999, 'x').c_str()));
}

TEST_F(TranscriptStore, IsEmptyAgainOnceCleared)
{
    ASSERT_TRUE(add("hello").second);
    transcript_clear(&transcript_);
    EXPECT_FALSE(transcript_contains(&transcript_, "hello"));
    EXPECT_TRUE(add("hello").second);
}

} // namespace
