// SPDX-License-Identifier: GPL-2.0-or-later
// Notify: a desktop notification for each waiting call, over the
// freedesktop notification interface (org.freedesktop.Notifications on the
// session bus), so the agent sees who waits and for how long while working in
// other applications.
//
// A call's notification shows when it starts ringing, says who calls (the
// identity, else the chat address) and, in its body, the caller's latest line
// and the time waited; it is updated in place at each ring tick and when the
// identity or the line changes, and withdrawn as soon as the call stops
// waiting or ends. A call whose window has the focus shows none. One the
// agent dismissed stays away until the call rings anew or turns urgent (after
// urgent_after seconds, when it becomes critical); one the server let expire
// comes back at the next tick. Its default action and "Answer" bring the
// call's conversation to the front with the keyboard focus in its entry;
// nothing else ever raises or focuses a window.
//
// Stands on call tracking's observer (calls/). Every call to the bus is
// asynchronous (GLib's own D-Bus client, replies on the main loop): a
// missing bus or server, an error or a server that never answers leaves
// calls ringing, flashing and counted as before, and notifications start
// when a server appears. A desktop that starts its server on demand (D-Bus
// activation) is asked to, once, when a call first waits. The module owns nothing the server shows
// once it stops: every notification is withdrawn at unload (and so when Pidgin quits), also one
// whose id is still on its way.
#pragma once

#include <glib.h>

#include <connection.h>
#include <prefs.h>

// At load: takes the call observer and watches the session bus for a
// notification server. At unload: every notification withdrawn, the watch,
// the signal subscriptions and every timer of notify gone; replies still on
// their way find notify stopped and withdraw what they announce.
void notify_start(void);
void notify_stop(void);

// Callback of notify_calls and urgent_after: off withdraws at once, on shows
// the waiting calls' notifications.
void notify_pref_changed_cb(const char *name, PurplePrefType type, gconstpointer value,
                            gpointer null);
// Handler of the connections' "signed-on": the account is back, and its
// calls that still wait ring anew (a dismissed notification shows again).
void notify_signed_on(PurpleConnection *gc);
