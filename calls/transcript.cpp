// SPDX-License-Identifier: GPL-2.0-or-later
#include "calls/transcript.h"

#include <cstring>

namespace {

// A slot table is at most this full (numerator / denominator) before it grows
// by half: probes stay short, and a stored text costs 10 to 15 bytes of it.
constexpr gsize max_load_numerator = 4, max_load_denominator = 5;
constexpr gsize first_slot_count = 16;
constexpr gsize first_capacity = 256;

// FNV-1a over the text, finished by MurmurHash3's mixer so the high bits,
// which pick the slot, depend on every byte; also the text's length.
guint32 hash_text(const char *text, gsize *length)
{
    guint32 hash = 2166136261u;
    const char *p = text;
    for (; *p != '\0'; ++p) {
        hash ^= static_cast<unsigned char>(*p);
        hash *= 16777619u;
    }
    *length = static_cast<gsize>(p - text);
    hash ^= hash >> 16;
    hash *= 0x85ebca6bu;
    hash ^= hash >> 13;
    hash *= 0xc2b2ae35u;
    hash ^= hash >> 16;
    return hash;
}

// The slot where a look-up of `hash` begins: the hash scaled to the table.
gsize first_slot(guint32 hash, gsize slot_count)
{
    return static_cast<gsize>((static_cast<guint64>(hash) * slot_count) >> 32);
}

// The slot holding the text (of `hash`), or the empty slot where it would go.
// The table always has an empty slot.
TranscriptSlot *find_slot(const Transcript *transcript, const char *text, guint32 hash)
{
    gsize i = first_slot(hash, transcript->slot_count_);
    for (;;) {
        TranscriptSlot *slot = &transcript->slots_[i];
        if (slot->offset == 0)
            return slot;
        if (slot->hash == hash && std::strcmp(transcript->texts_ + slot->offset - 1, text) == 0)
            return slot;
        if (++i == transcript->slot_count_)
            i = 0;
    }
}

void grow_slots(Transcript *transcript)
{
    const gsize count = transcript->slot_count_ == 0 ? first_slot_count
                                                     : transcript->slot_count_ +
                                                           transcript->slot_count_ / 2;
    TranscriptSlot *slots = g_new0(TranscriptSlot, count);
    for (gsize old = 0; old < transcript->slot_count_; ++old) {
        const TranscriptSlot &moving = transcript->slots_[old];
        if (moving.offset == 0)
            continue;
        gsize i = first_slot(moving.hash, count);
        while (slots[i].offset != 0)
            if (++i == count)
                i = 0;
        slots[i] = moving;
    }
    g_free(transcript->slots_);
    transcript->slots_ = slots;
    transcript->slot_count_ = count;
}

} // namespace

bool transcript_add(Transcript *transcript, const char *text)
{
    gsize length;
    const guint32 hash = hash_text(text, &length);
    TranscriptSlot *slot = nullptr;
    if (transcript->slot_count_ != 0) {
        slot = find_slot(transcript, text, hash);
        if (slot->offset != 0)
            return false;
    }
    // Offsets are 32 bits: a transcript of 4 GiB takes no more texts.
    if (length + 1 > G_MAXUINT32 - 1 - transcript->used_)
        return false;
    if ((transcript->count_ + 1) * max_load_denominator >
        transcript->slot_count_ * max_load_numerator) {
        grow_slots(transcript);
        slot = find_slot(transcript, text, hash);
    }
    if (transcript->used_ + length + 1 > transcript->capacity_) {
        gsize capacity = transcript->capacity_ + transcript->capacity_ / 8;
        if (capacity < first_capacity)
            capacity = first_capacity;
        if (capacity < transcript->used_ + length + 1)
            capacity = transcript->used_ + length + 1;
        transcript->texts_ = static_cast<char *>(g_realloc(transcript->texts_, capacity));
        transcript->capacity_ = capacity;
    }
    std::memcpy(transcript->texts_ + transcript->used_, text, length + 1);
    slot->hash = hash;
    slot->offset = static_cast<guint32>(transcript->used_ + 1);
    transcript->used_ += length + 1;
    ++transcript->count_;
    return true;
}

bool transcript_contains(const Transcript *transcript, const char *text)
{
    if (transcript->slot_count_ == 0)
        return false;
    gsize length;
    const guint32 hash = hash_text(text, &length);
    return find_slot(transcript, text, hash)->offset != 0;
}

void transcript_clear(Transcript *transcript)
{
    g_free(transcript->texts_);
    g_free(transcript->slots_);
    *transcript = Transcript{};
}
