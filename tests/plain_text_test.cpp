// SPDX-License-Identifier: GPL-2.0-or-later
// The two forms of a text, against the host's own functions: whatever way the
// module takes to a text's plain form or its display form, the result is the
// one libpurple's stripping and GLib's escaping give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <util.h>

#include "messages/internal.h"

namespace {

std::string host_plain(const std::string &html)
{
    char *plain = purple_markup_strip_html(html.c_str());
    std::string result = plain;
    g_free(plain);
    return result;
}

std::string host_display(const std::string &plain)
{
    char *escaped = g_markup_escape_text(plain.c_str(), -1);
    char *display = purple_strdup_withhtml(escaped);
    std::string result = display;
    g_free(escaped);
    g_free(display);
    return result;
}

// Every character up to U+00FF, raw and escaped once, between words; and
// entities the display form writes, or not, or only nearly.
std::vector<std::string> texts()
{
    std::vector<std::string> all = {
        "my order 12 has not arrived, can you check it?",
        "Gr\xc3\xbc\xc3\x9f"
        "e \xe6\x97\xa5\xe6\x9c\xac",
        "&amp;lt;",
        "&amp;amp;",
        "&amp",
        "&foo; bar",
        "&#39;",
        "&#x27;",
        "&apos;&quot;",
        "it&apos;s &quot;late&quot; &amp; &lt;b&gt;",
        "&nbsp;",
        "& amp;",
        "&&amp;",
        "&",
        "",
        "<b>bold</b>",
        "line<br>break",
        "see <a href=\"http://x.org/?a=1&amp;b=2\">x</a>",
    };
    for (gunichar c = 1; c <= 0xff; ++c) {
        char utf8[8] = {};
        g_unichar_to_utf8(c, utf8);
        char *escaped = g_markup_escape_text(utf8, -1);
        all.push_back(std::string("a") + utf8 + "b c");
        all.push_back(std::string("a") + escaped + "b c");
        g_free(escaped);
    }
    return all;
}

TEST(PlainText, ThePlainFormIsTheHostsStrippedText)
{
    for (const auto &text : texts()) {
        char *plain = display_to_plain(text.c_str());
        EXPECT_EQ(plain, host_plain(text)) << text;
        g_free(plain);
    }
}

// A received text ends as its plain form escaped once; where it is that
// already it is left as it was handed over (not copied), and the plain form
// given back is the host's stripped text.
TEST(PlainText, AReceivedTextBecomesItsPlainFormEscapedOnce)
{
    for (const auto &text : texts()) {
        SCOPED_TRACE(text);
        char *message = g_strdup(text.c_str());
        char *plain = plain_of_received(&message);
        const std::string expected_plain = host_plain(text);
        EXPECT_EQ(message, host_display(expected_plain));
        EXPECT_EQ(plain != nullptr ? std::string(plain) : std::string(message), expected_plain);
        EXPECT_EQ(plain == nullptr, is_plain_as_displayed(text.c_str()));
        g_free(plain);
        g_free(message);
    }
}

// A text escaped once by the protocol, and the common plain line, are left
// where they were handed over: nothing is copied or rewritten. (Under ASan
// a freed block is not reused at once, so a copy shows as a new address.)
TEST(PlainText, ATextInItsDisplayFormIsLeftWhereItWas)
{
    for (const char *text :
         {"my order 12 has not arrived", "it&apos;s &quot;late&quot; &amp; &lt;b&gt;", "&amp;lt;",
          "a&amp;b c", "caf\xc3\xa9"}) {
        char *message = g_strdup(text);
        const char *handed = message;
        char *plain = plain_of_received(&message);
        EXPECT_EQ(static_cast<const void *>(message), static_cast<const void *>(handed)) << text;
        EXPECT_STREQ(message, text);
        g_free(plain);
        g_free(message);
    }
}

// The common line, typed plain or escaped once by the protocol, takes no
// stripping or escaping at all.
TEST(PlainText, CommonLinesNeedNoWork)
{
    for (const char *text : {"my order 12 has not arrived, can you check it?",
                             "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "http://example.org/page"})
        EXPECT_TRUE(is_plain_as_displayed(text)) << text;
    for (const char *text : {"1 < 2", "fish & chips", "don't", "say \"hi\"", "a\nb", "a\tb",
                             "a\xc2\xa0"
                             "b",
                             "x > y", "\x7f"})
        EXPECT_FALSE(is_plain_as_displayed(text)) << text;
}

} // namespace
