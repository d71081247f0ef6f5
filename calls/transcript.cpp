// SPDX-License-Identifier: GPL-2.0-or-later
#include "calls/transcript.h"

#include <cstring>

namespace {

// A slot table is at most this full (numerator / denominator) before it grows
// by half: probes stay short, and a stored text costs 10 to 15 bytes of it.
constexpr gsize max_load_numerator = 4, max_load_denominator = 5;
constexpr gsize first_slot_count = 16;

// Blocks of 256, 512, 1,024 and 2,048 bytes, then of 4,096: a text's place
// is its block's number and its offset in it. A text longer than a block
// has a block of its own, of its size.
constexpr guint32 block_bits = 12;
constexpr gsize block_size = gsize(1) << block_bits;
constexpr gsize first_block_size = 256;
constexpr guint32 max_blocks = G_MAXUINT32 >> block_bits; // places fit 32 bits, plus one

gsize size_of_block(guint32 block) { return block < 4 ? first_block_size << block : block_size; }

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

const char *text_at(const Transcript *transcript, guint32 place)
{
    const guint32 at = place - 1;
    return transcript->blocks_[at >> block_bits] + (at & (block_size - 1));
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
        if (slot->place == 0)
            return slot;
        if (slot->hash == hash && std::strcmp(text_at(transcript, slot->place), text) == 0)
            return slot;
        if (++i == transcript->slot_count_)
            i = 0;
    }
}

void grow_slots(Transcript *transcript)
{
    const gsize count = transcript->slot_count_ == 0
                            ? first_slot_count
                            : transcript->slot_count_ + transcript->slot_count_ / 2;
    TranscriptSlot *slots = g_new0(TranscriptSlot, count);
    for (gsize old = 0; old < transcript->slot_count_; ++old) {
        const TranscriptSlot &moving = transcript->slots_[old];
        if (moving.place == 0)
            continue;
        gsize i = first_slot(moving.hash, count);
        while (slots[i].place != 0)
            if (++i == count)
                i = 0;
        slots[i] = moving;
    }
    g_free(transcript->slots_);
    transcript->slots_ = slots;
    transcript->slot_count_ = count;
}

// Room for `size` bytes: in the newest block, or in a new one (false when
// there can be no more).
bool make_room(Transcript *transcript, gsize size)
{
    const guint32 newest = transcript->block_count_ - 1;
    if (transcript->block_count_ != 0 && size <= size_of_block(newest) &&
        transcript->used_ + size <= size_of_block(newest))
        return true;
    if (transcript->block_count_ == max_blocks)
        return false;
    const guint32 block = transcript->block_count_;
    const gsize block_bytes = size > size_of_block(block) ? size : size_of_block(block);
    // The list of blocks grows by doubling: a pointer a block of 4 KiB.
    if ((block & (block - 1)) == 0)
        transcript->blocks_ = g_renew(char *, transcript->blocks_, block == 0 ? 1 : block * 2);
    transcript->blocks_[block] = static_cast<char *>(g_malloc(block_bytes));
    transcript->block_count_ = block + 1;
    transcript->used_ = 0;
    return true;
}

} // namespace

const char *transcript_add(Transcript *transcript, const char *text, bool *added)
{
    *added = false;
    gsize length;
    const guint32 hash = hash_text(text, &length);
    TranscriptSlot *slot = nullptr;
    if (transcript->slot_count_ != 0) {
        slot = find_slot(transcript, text, hash);
        if (slot->place != 0)
            return text_at(transcript, slot->place);
    }
    if (!make_room(transcript, length + 1))
        return nullptr;
    if ((transcript->count_ + 1) * max_load_denominator >
        transcript->slot_count_ * max_load_numerator) {
        grow_slots(transcript);
        slot = find_slot(transcript, text, hash);
    }
    const guint32 block = transcript->block_count_ - 1;
    char *stored = transcript->blocks_[block] + transcript->used_;
    std::memcpy(stored, text, length + 1);
    slot->hash = hash;
    slot->place = (block << block_bits | transcript->used_) + 1;
    // A text of a block of its own fills it: the next text takes a new one.
    transcript->used_ = length + 1 > size_of_block(block)
                            ? static_cast<guint32>(size_of_block(block))
                            : transcript->used_ + static_cast<guint32>(length + 1);
    ++transcript->count_;
    *added = true;
    return stored;
}

bool transcript_contains(const Transcript *transcript, const char *text)
{
    if (transcript->slot_count_ == 0)
        return false;
    gsize length;
    const guint32 hash = hash_text(text, &length);
    return find_slot(transcript, text, hash)->place != 0;
}

void transcript_clear(Transcript *transcript)
{
    for (guint32 block = 0; block < transcript->block_count_; ++block)
        g_free(transcript->blocks_[block]);
    g_free(transcript->blocks_);
    g_free(transcript->slots_);
    *transcript = Transcript{};
}
