// SPDX-License-Identifier: GPL-2.0-or-later
// Inside calls/: a call's transcript, the set of texts seen in it. Nothing
// outside the folder uses this (calls.h offers it through the call).
//
// Every text is stored once, with its terminating zero, one after another in
// one block (`texts_`), and found through an open-addressing table of
// (hash, offset) pairs: a text is hashed once per look-up, and a stored line
// costs its bytes and a slot or two of eight bytes, not an allocation of its
// own. The block grows by an eighth at a time, so little of it stands empty.
#pragma once

#include <glib.h>

struct TranscriptSlot {
    guint32 hash;
    guint32 offset; // of the text in texts_, plus one; 0 for an empty slot
};

// All zero is the empty transcript (a call is allocated zeroed).
struct Transcript {
    char *texts_; // the texts, each with its zero
    gsize used_, capacity_;
    TranscriptSlot *slots_;
    gsize slot_count_; // slots_ has this many, any number (not a power of two)
    gsize count_;      // texts stored
};

// Adds `text` unless it is there already: TRUE when it was added.
bool transcript_add(Transcript *transcript, const char *text);
// TRUE when `text` is there, byte for byte.
bool transcript_contains(const Transcript *transcript, const char *text);
// Frees what the transcript holds; it is empty again.
void transcript_clear(Transcript *transcript);
