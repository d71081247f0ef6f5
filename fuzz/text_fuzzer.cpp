// SPDX-License-Identifier: GPL-2.0-or-later
// Arbitrary text through text/'s shaping, on its own (no host needed): a
// shown name is valid UTF-8, far below Pidgin's cut of a speaker's name, at
// most name_limit characters besides the bidi controls that close it, one
// line, empty exactly when nothing of it shows, and balanced: every isolate
// and embedding it opens is closed, none closes what it did not open, and an
// isolate around it encloses all of it. A name shaped once is shaped (if it
// is not isolated, where the isolate would nest). A shown line is one line
// of at most its limit. The input is read as UTF-8 with each invalid byte
// U+FFFD, as the module reads the service's text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <glib.h>

#include "text/text.h"

namespace {

[[noreturn]] void fail(const std::string &what, const std::string &input)
{
    char *escaped = g_strescape(input.c_str(), nullptr);
    std::fprintf(stderr, "==== finding: %s\n     input: \"%s\"\n", what.c_str(), escaped);
    g_free(escaped);
    std::abort();
}

void check(bool ok, const std::string &what, const std::string &input)
{
    if (!ok)
        fail(what, input);
}

bool is_line_break(gunichar c)
{
    return (c >= 0x0a && c <= 0x0d) || (c >= 0x1c && c <= 0x1e) || c == 0x85 || c == 0x2028 ||
           c == 0x2029;
}

bool is_bidi_closer(gunichar c) { return c == 0x202c || c == 0x2069; }

// Every isolate and embedding `text` opens closed, and no PDI that closes
// nothing; `*outer_closed_at` is where the isolate opened by the first
// character closes (the last character, for an isolate around it all).
bool balanced(const std::string &text, size_t *outer_closed_at)
{
    std::vector<bool> open; // innermost last; true: an isolate
    *outer_closed_at = std::string::npos;
    size_t index = 0;
    for (const char *p = text.c_str(); *p != '\0'; p = g_utf8_next_char(p), ++index) {
        const gunichar c = g_utf8_get_char(p);
        if (c == 0x202a || c == 0x202b || c == 0x202d || c == 0x202e) {
            open.push_back(false);
        } else if (c >= 0x2066 && c <= 0x2068) {
            open.push_back(true);
        } else if (c == 0x202c) {
            if (!open.empty() && !open.back())
                open.pop_back(); // a PDF that closes nothing does nothing
        } else if (c == 0x2069) {
            while (!open.empty() && !open.back())
                open.pop_back();
            if (open.empty())
                return false;
            open.pop_back();
            if (open.empty() && *outer_closed_at == std::string::npos)
                *outer_closed_at = index;
        }
    }
    return open.empty();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The raw bytes too, up to their first NUL: never read past their end.
    const std::string raw(reinterpret_cast<const char *>(data), size);
    check(g_utf8_validate(name_to_show(raw.c_str()).c_str(), -1, nullptr),
          "a shown name of raw bytes is not UTF-8", raw);
    check(g_utf8_validate(line_to_show(raw.c_str(), 80).c_str(), -1, nullptr),
          "a shown line of raw bytes is not UTF-8", raw);

    char *valid =
        g_utf8_make_valid(reinterpret_cast<const char *>(data), static_cast<gssize>(size));
    const std::string input = valid;
    g_free(valid);

    const std::string shown = name_to_show(input.c_str());
    check(g_utf8_validate(shown.c_str(), -1, nullptr), "a shown name is not UTF-8", input);
    check(shown.size() < 1024, "a shown name of 1,024 bytes or more", input);
    check(shown.empty() == shows_nothing(input.c_str()), "shows_nothing disagrees", input);
    size_t chars = 0;
    for (const char *p = shown.c_str(); *p != '\0'; p = g_utf8_next_char(p)) {
        const gunichar c = g_utf8_get_char(p);
        check(!is_line_break(c), "a shown name breaks the line", input);
        if (!is_bidi_closer(c) && !(p == shown.c_str() && c == 0x2068))
            ++chars;
    }
    check(chars <= name_limit, "a shown name longer than name_limit", input);
    size_t outer_closed_at = 0;
    check(balanced(shown, &outer_closed_at),
          "a shown name leaves something open or closes what it did not open", input);
    const bool isolated = shown.compare(0, 3, "\u2068") == 0;
    check(!isolated || outer_closed_at + 1 == static_cast<size_t>(g_utf8_strlen(shown.c_str(), -1)),
          "the isolate around a name does not enclose it", input);
    if (!shown.empty() && !isolated)
        check(name_to_show(shown.c_str()) == shown, "a shown name shaped again changes", input);

    // The line takes its direction from the speaker label's first strong
    // character: a name outside an isolate has no right-to-left one, and an
    // isolated one gets the line's own.
    if (!isolated)
        check(direction_of(shown.c_str()) != TextDirection::right_to_left,
              "a name outside an isolate turns the line", input);
    for (const auto direction : {TextDirection::left_to_right, TextDirection::right_to_left})
        check(!isolated ||
                  direction_of((speaker_for_line(shown.c_str(), direction) + ": x").c_str()) ==
                      direction,
              "a speaker label does not give its line's direction", input);

    const std::string line = line_to_show(input.c_str(), 80);
    check(g_utf8_validate(line.c_str(), -1, nullptr), "a shown line is not UTF-8", input);
    check(g_utf8_strlen(line.c_str(), -1) <= 80, "a shown line longer than its limit", input);
    for (const char *p = line.c_str(); *p != '\0'; p = g_utf8_next_char(p))
        check(!is_line_break(g_utf8_get_char(p)), "a shown line breaks", input);
    return 0;
}
