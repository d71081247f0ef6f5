// SPDX-License-Identifier: GPL-2.0-or-later
// Inside calls/: the offer to switch on the ring's sound (calls_start and
// calls_stop in calls.h say when and why).
#pragma once

#include <plugin.h>

void offer_ring_sound(PurplePlugin *plugin);
void withdraw_ring_sound_offer(PurplePlugin *plugin);
