// SPDX-License-Identifier: GPL-2.0-or-later
// Text: names and lines from the service and from callers, shaped for
// showing. Remote text decides nothing of what surrounds it: what it shows
// is one line, bounded, valid UTF-8, never cut inside a character or a
// grapheme cluster, and never turns the direction of the line it stands in.
// GLib only, so call tracking (which stands on libpurple alone), messages,
// alerts and notifications all use it.
//
// Grapheme clusters are approximated from GLib's character data (GLib has
// no cluster iterator, and Pango is not for calls/): a cluster is a base
// character with every combining mark, variation selector, emoji modifier,
// tag character, zero-width joiner or non-joiner after it, a character
// joined on by a zero-width joiner, or a pair of regional indicators (a
// flag). Hangul syllables spelled in conjoining jamo and the rarer rules
// are not followed: such text is cut between jamo, still valid UTF-8.
//
// Every function reads its text as UTF-8 (null as empty; each invalid byte
// as U+FFFD) and returns a new std::string the caller owns, valid UTF-8.
#pragma once

#include <cstddef>
#include <string>

// The most characters a shown name holds, the "…" of a cut included.
constexpr size_t name_limit = 64;
// The most characters one grapheme cluster keeps: a letter under a pile of
// marks keeps its first ones, so one cluster can never fill a bound.
constexpr size_t cluster_limit = 16;

// A name from the service (the caller's identity, a replayed line's
// speaker) as the title, tab, header, speaker label and notification show
// it:
//  - on one line: each line or paragraph break (LF, VT, FF, CR, U+001C to
//    U+001E, NEL, U+2028, U+2029) a space;
//  - a run of more than three invisible characters in a row (zero-width
//    spaces and joiners, bidi marks and controls, other format characters,
//    variation selectors, fillers) dropped; shorter runs kept, as names
//    written in scripts that need them use them;
//  - at most name_limit characters, cut at a cluster boundary with "…";
//  - every bidi embedding, override or isolate it opens closed at its end;
//  - holding right-to-left letters or bidi controls, inside a first-strong
//    isolate (FSI U+2068 ... PDI U+2069), so the paragraph's direction is
//    not taken from it; other names are as they are.
// Empty when nothing of the name is visible (blank, or invisible
// characters and marks alone): such a name is no name. A short printable
// ASCII name comes back as it is, at the cost of one scan.
std::string name_to_show(const char *name);

// The direction a line's text takes by itself: that of its first strong
// character (a letter, or LRM, RLM, ALM), characters inside an isolate
// skipped; neutral when it has none.
enum class TextDirection { neutral, left_to_right, right_to_left };
TextDirection direction_of(const char *text);

// `shown` (a name as name_to_show shaped it) as the speaker in front of a
// line whose text goes in `direction`. Pidgin's message view (GTK 2's text
// view) takes a paragraph's direction from its first strong character and
// skips no isolate: a name in an isolate gets the mark of the line's own
// direction (LRM or RLM) in front of it, so the line reads as its text
// does; other names are as they are.
std::string speaker_for_line(const char *shown, TextDirection direction);

// A name whole, as a log keeps it: one line, and what it opens closed at
// its end; not cut, no run dropped, no isolate around it.
std::string name_on_one_line(const char *name);

// TRUE when name_to_show of `name` would be empty.
bool shows_nothing(const char *name);

// A caller's line for a one-line summary (a desktop notification): each
// line or paragraph break and each tab a space, cut at a cluster boundary
// to at most `max_chars` characters, the "…" of a cut included.
std::string line_to_show(const char *text, size_t max_chars);
