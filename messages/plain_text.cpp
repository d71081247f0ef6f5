// SPDX-License-Identifier: GPL-2.0-or-later
// The two forms of a message's text: the plain text the module works on (a
// caller's markup stripped) and the display text the host shows (plain text
// escaped once).
#include "messages/messages.h"
#include "messages/internal.h"

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <util.h>

namespace {

// The bytes after which a text is not its own plain and display form, and
// the terminating zero, where the scan stops anyway.
struct StopBytes {
    bool stops[256] = {};
    constexpr StopBytes()
    {
        for (int c = 0; c < 0x20; ++c)
            stops[c] = true;
        for (unsigned char c : {'<', '>', '&', '"', '\'', '\x7f', '\xc2'})
            stops[c] = true;
    }
};
constexpr StopBytes stop_bytes;

} // namespace

bool is_plain_as_displayed(const char *text)
{
    if (text == nullptr)
        return false;
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    while (!stop_bytes.stops[*p])
        ++p;
    return *p == '\0';
}

namespace {

// The entities of the host's display form, as GLib's escape spells them (its
// spelling of the quotes changed between versions: asked once).
struct Entity {
    std::string text;
    char plain;
};

const std::vector<Entity> &display_entities()
{
    static const std::vector<Entity> entities = [] {
        std::vector<Entity> made;
        for (char c : {'&', '<', '>', '"', '\''}) {
            const char plain[] = {c, '\0'};
            char *escaped = g_markup_escape_text(plain, -1);
            made.push_back(Entity{escaped, c});
            g_free(escaped);
        }
        return made;
    }();
    return entities;
}

// The plain text of `text` when `text` is exactly the display form of it:
// its only markup the entities the display form writes, each where it
// writes them; else null. g_free the result.
char *plain_of_display_form(const char *text)
{
    const std::vector<Entity> &entities = display_entities();
    char *plain = static_cast<char *>(g_malloc(std::strlen(text) + 1));
    char *out = plain;
    for (const char *p = text; *p != '\0';) {
        if (!stop_bytes.stops[static_cast<unsigned char>(*p)]) {
            *out++ = *p++;
            continue;
        }
        const Entity *entity = nullptr;
        if (*p == '&')
            for (const Entity &each : entities)
                if (p[1] == each.text[1] &&
                    std::strncmp(p, each.text.c_str(), each.text.size()) == 0) {
                    entity = &each;
                    break;
                }
        if (entity == nullptr) {
            g_free(plain);
            return nullptr;
        }
        *out++ = entity->plain;
        p += entity->text.size();
    }
    *out = '\0';
    return plain;
}

} // namespace

char *plain_of_received(char **message)
{
    if (is_plain_as_displayed(*message))
        return nullptr;
    // As the protocol hands over a plain body: escaped once already.
    if (char *plain = plain_of_display_form(*message))
        return plain;
    char *plain = purple_markup_strip_html(*message); // markup: only the host's parser reads it
    g_free(*message);
    *message = plain_to_display(plain);
    return plain;
}

char *display_to_plain(const char *html)
{
    if (html == nullptr)
        return g_strdup("");
    // The display form's entities alone need no parser to read them.
    if (char *plain = plain_of_display_form(html))
        return plain;
    return purple_markup_strip_html(html);
}

char *plain_to_display(const char *plain)
{
    char *escaped = g_markup_escape_text(plain != nullptr ? plain : "", -1);
    char *display = purple_strdup_withhtml(escaped);
    g_free(escaped);
    return display;
}
