// SPDX-License-Identifier: GPL-2.0-or-later
// Inside calls/: a call's transcript, the set of texts seen in it. Nothing
// outside the folder uses this (calls.h offers it through the call).
//
// Every text is stored once, with its terminating zero, one after another in
// blocks of text, and found through an open-addressing table of (hash,
// place) pairs: a text is hashed once per look-up, and a stored line costs
// its bytes and a slot or two of eight bytes, not an allocation of its own.
// The blocks are small at first (a call of a few lines holds little) and
// never move: a stored text stays where it is until the transcript is
// cleared.
#pragma once

#include <glib.h>

struct TranscriptSlot {
    guint32 hash;
    guint32 place; // block << block_bits | offset in the block, plus one; 0: empty
};

// All zero is the empty transcript (a call is allocated zeroed).
struct Transcript {
    char **blocks_; // each holds texts with their zeros
    guint32 block_count_;
    guint32 used_; // bytes of the newest block in use
    TranscriptSlot *slots_;
    gsize slot_count_; // slots_ has this many, any number (not a power of two)
    gsize count_;      // texts stored
};

// The stored text equal to `text`, added unless it was there already;
// *added says which. Null only when the transcript can take no more (4 GiB).
const char *transcript_add(Transcript *transcript, const char *text, bool *added);
// TRUE when `text` is there, byte for byte.
bool transcript_contains(const Transcript *transcript, const char *text);
// Frees what the transcript holds; it is empty again.
void transcript_clear(Transcript *transcript);
