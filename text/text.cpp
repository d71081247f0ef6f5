// SPDX-License-Identifier: GPL-2.0-or-later
#include "text/text.h"

#include <iterator>
#include <vector>

#include <glib.h>

namespace {

// Where a line or a paragraph ends: LF, VT, FF, CR, the separators of files,
// groups and records (bidirectional paragraph separators), NEL, and the
// Unicode line and paragraph separators.
bool is_line_break(gunichar c)
{
    return (c >= 0x0a && c <= 0x0d) || (c >= 0x1c && c <= 0x1e) || c == 0x85 || c == 0x2028 ||
           c == 0x2029;
}

bool is_bidi_control(gunichar c)
{
    return c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) ||
           (c >= 0x2066 && c <= 0x2069);
}

bool is_tag(gunichar c) { return c >= 0xe0020 && c <= 0xe007f; }

// Drawn as nothing: format characters (bidi controls, zero-width spaces
// and joiners, the byte order mark, tags), variation selectors, and the
// other default-ignorable characters, the Hangul fillers among them.
bool is_invisible(gunichar c)
{
    if (g_unichar_type(c) == G_UNICODE_FORMAT)
        return true;
    return c == 0x034f || c == 0x115f || c == 0x1160 || c == 0x17b4 || c == 0x17b5 ||
           (c >= 0x180b && c <= 0x180f) || c == 0x3164 || (c >= 0xfe00 && c <= 0xfe0f) ||
           c == 0xffa0 || (c >= 0xfff0 && c <= 0xfff8) || (c >= 0xe0000 && c <= 0xe0fff);
}

// A character that shows something by itself: not blank, not invisible, not
// a mark (which needs a base), not a control.
bool is_visible(gunichar c)
{
    if (g_unichar_isspace(c) || is_invisible(c) || g_unichar_ismark(c) || c == 0x2800)
        return false;
    const GUnicodeType type = g_unichar_type(c);
    return type != G_UNICODE_CONTROL && type != G_UNICODE_UNASSIGNED && type != G_UNICODE_SURROGATE;
}

// Letters of the scripts written right to left, and their presentation forms.
bool is_right_to_left(gunichar c)
{
    return (c >= 0x0590 && c <= 0x08ff) || (c >= 0xfb1d && c <= 0xfdff) ||
           (c >= 0xfe70 && c <= 0xfefe) || (c >= 0x10800 && c <= 0x10fff) ||
           (c >= 0x1e800 && c <= 0x1efff);
}

bool is_regional_indicator(gunichar c) { return c >= 0x1f1e6 && c <= 0x1f1ff; }

// TRUE when `c` belongs to the cluster that `prev` (the character before it)
// ends, in the approximation text.h describes. `pairs_open`: the regional
// indicators before `c` in the cluster are odd in number.
bool extends_cluster(gunichar prev, gunichar c, bool pairs_open)
{
    if (g_unichar_ismark(c) || c == 0x200c || c == 0x200d || (c >= 0xfe00 && c <= 0xfe0f) ||
        (c >= 0x1f3fb && c <= 0x1f3ff) || is_tag(c))
        return true;
    if (prev == 0x200d)
        return true; // joined on
    return pairs_open && is_regional_indicator(c);
}

using Chars = std::vector<gunichar>;

// `text` as characters, each line break a space; with `tabs`, each tab too.
// Text that is not valid UTF-8 is read with each invalid byte as U+FFFD, so
// no walk runs past its end.
Chars decode(const char *text, bool tabs)
{
    Chars chars;
    char *valid = nullptr;
    if (text == nullptr)
        text = "";
    else if (!g_utf8_validate(text, -1, nullptr))
        text = valid = g_utf8_make_valid(text, -1);
    for (const char *p = text; *p != '\0'; p = g_utf8_next_char(p)) {
        const gunichar c = g_utf8_get_char(p);
        chars.push_back(is_line_break(c) || (tabs && c == '\t') ? ' ' : c);
    }
    g_free(valid);
    return chars;
}

// The clusters of `chars`, each with at most cluster_limit characters, as
// many as fit in `max_chars`, the "…" included when some do not. Walks no
// further than the cut.
Chars cut(const Chars &chars, size_t max_chars, bool *was_cut)
{
    Chars kept;
    std::vector<size_t> starts; // where each cluster in `kept` begins
    size_t cluster_size = 0;
    bool pairs_open = false;
    *was_cut = false;
    for (size_t i = 0; i < chars.size(); ++i) {
        const gunichar c = chars[i];
        if (i == 0 || !extends_cluster(chars[i - 1], c, pairs_open)) {
            if (kept.size() >= max_chars) { // the next cluster cannot fit
                *was_cut = true;
                break;
            }
            starts.push_back(kept.size());
            cluster_size = 0;
            pairs_open = false;
        }
        if (is_regional_indicator(c))
            pairs_open = !pairs_open;
        if (cluster_size < cluster_limit) {
            kept.push_back(c);
            ++cluster_size;
        }
        if (kept.size() > max_chars) { // this one does not fit
            *was_cut = true;
            break;
        }
    }
    if (!*was_cut)
        return kept;
    // Room for the "…": the clusters that no longer fit go.
    const size_t room = max_chars > 0 ? max_chars - 1 : 0;
    while (!starts.empty() && kept.size() > room) {
        kept.resize(starts.back());
        starts.pop_back();
    }
    kept.push_back(0x2026); // …
    return kept;
}

void append(std::string *text, gunichar c)
{
    char bytes[6];
    text->append(bytes, g_unichar_to_utf8(c, bytes));
}

enum class Opened { embedding, isolate };

// `chars` encoded, every embedding, override or isolate they open closed at
// the end; with `drop_stray`, a PDI that closes nothing is left out (inside
// an isolate of ours it would close ours).
std::string close_what_opens(const Chars &chars, bool drop_stray)
{
    std::string shown;
    std::vector<Opened> open; // innermost last
    for (const gunichar c : chars) {
        switch (c) {
        case 0x202a: // LRE
        case 0x202b: // RLE
        case 0x202d: // LRO
        case 0x202e: // RLO
            open.push_back(Opened::embedding);
            break;
        case 0x202c: // PDF closes an embedding or override, never an isolate
            if (!open.empty() && open.back() == Opened::embedding)
                open.pop_back();
            break;
        case 0x2066: // LRI
        case 0x2067: // RLI
        case 0x2068: // FSI
            open.push_back(Opened::isolate);
            break;
        case 0x2069: { // PDI closes the innermost isolate and all opened in it
            bool closed = false;
            for (auto it = open.rbegin(); it != open.rend(); ++it)
                if (*it == Opened::isolate) {
                    open.erase(std::next(it).base(), open.end());
                    closed = true;
                    break;
                }
            if (!closed && drop_stray)
                continue;
            break;
        }
        default: break;
        }
        append(&shown, c);
    }
    for (auto it = open.rbegin(); it != open.rend(); ++it)
        shown += *it == Opened::isolate ? "\u2069" : "\u202c";
    return shown;
}

// The longest run of invisible characters a name keeps: a joiner, a bidi
// mark and a variation selector may stand together in a real name.
constexpr size_t invisible_run_kept = 3;

// `chars` without their runs of more than invisible_run_kept invisible
// characters. The tags after a black flag spell a subdivision's flag: they
// belong to it.
Chars drop_invisible_runs(const Chars &chars)
{
    Chars kept;
    for (size_t i = 0; i < chars.size();) {
        if (!is_invisible(chars[i])) {
            kept.push_back(chars[i++]);
            continue;
        }
        const bool flag_tags = is_tag(chars[i]) && i > 0 && chars[i - 1] == 0x1f3f4;
        size_t end = i;
        while (end < chars.size() && is_invisible(chars[end]) && (!flag_tags || is_tag(chars[end])))
            ++end;
        if (flag_tags || end - i <= invisible_run_kept)
            kept.insert(kept.end(), chars.begin() + i, chars.begin() + end);
        i = end;
    }
    return kept;
}

// A short name of printable ASCII with something visible in it, as it is.
bool is_plain_short(const char *name)
{
    bool visible = false;
    size_t length = 0;
    for (const char *p = name; *p != '\0'; ++p, ++length) {
        if (*p < 0x20 || *p > 0x7e || length >= name_limit)
            return false;
        visible = visible || *p != ' ';
    }
    return visible;
}

} // namespace

std::string name_to_show(const char *name)
{
    if (name == nullptr)
        return std::string();
    if (is_plain_short(name))
        return name;
    const Chars chars = drop_invisible_runs(decode(name, false));
    bool visible = false, isolated = false;
    for (const gunichar c : chars) {
        visible = visible || is_visible(c);
        isolated = isolated || is_right_to_left(c) || is_bidi_control(c);
    }
    if (!visible)
        return std::string();
    bool was_cut = false;
    const Chars kept = cut(chars, name_limit, &was_cut);
    const std::string shown = close_what_opens(kept, isolated);
    return isolated ? "\u2068" + shown + "\u2069" : shown;
}

TextDirection direction_of(const char *text)
{
    int isolates = 0; // open around the character, nested
    for (const char *p = text != nullptr ? text : ""; *p != '\0'; p = g_utf8_next_char(p)) {
        const gunichar c = g_utf8_get_char(p);
        if (c >= 0x2066 && c <= 0x2068)
            ++isolates;
        else if (c == 0x2069 && isolates > 0)
            --isolates;
        else if (isolates > 0)
            continue;
        else if (c == 0x200f || c == 0x061c || (is_right_to_left(c) && g_unichar_isalpha(c)))
            return TextDirection::right_to_left;
        else if (c == 0x200e || g_unichar_isalpha(c))
            return TextDirection::left_to_right;
    }
    return TextDirection::neutral;
}

std::string speaker_for_line(const char *shown, TextDirection direction)
{
    if (shown == nullptr)
        return std::string();
    if (!g_str_has_prefix(shown, "\u2068"))
        return shown;
    return (direction == TextDirection::right_to_left ? "\u200f" : "\u200e") + std::string(shown);
}

std::string name_on_one_line(const char *name)
{
    return close_what_opens(decode(name, false), false);
}

bool shows_nothing(const char *name) { return name_to_show(name).empty(); }

std::string line_to_show(const char *text, size_t max_chars)
{
    bool was_cut = false;
    std::string shown;
    for (const gunichar c : cut(decode(text, true), max_chars, &was_cut))
        append(&shown, c);
    return shown;
}
