// SPDX-License-Identifier: GPL-2.0-or-later
// Notify: a desktop notification of the waiting calls, over the
// freedesktop notification interface (org.freedesktop.Notifications on the
// session bus), so the agent sees who waits and since when while working in
// other applications.
//
// One notification shows every call that waits and that the agent is not
// looking at (its own tab shown in a focused window). For one call it says
// who calls (the identity, else the chat address), the caller's latest line
// and since when the call waits, a time of day; for several, how many, and a
// line each, longest waiting first. It never expires: closed by the server
// for any reason but the agent's dismissal, it is shown again at once. A
// dismissal holds for the calls it showed until another call begins to
// wait, the call rings anew or turns urgent (after urgent_after seconds,
// when it becomes critical and a single call's title counts whole minutes).
// Its default action brings the longest-waiting call's conversation to the
// front with the keyboard focus in its entry, and in a list of several one
// action each does so for the next two; the close that servers send after
// an action is no dismissal, and the call presented is back by the next
// ring tick if it still waits unseen. Nothing else ever raises or focuses a
// window. Only a change of what the notification says goes to the server.
//
// Stands on call tracking's observer (calls/). Every call to the bus is
// asynchronous (GLib's own D-Bus client, replies on the main loop): a
// missing bus or server, an error or a server that never answers leaves
// calls ringing, flashing and counted as before, and the notification
// starts when a server appears; the wait is counted meanwhile. A desktop
// that starts its server on demand (D-Bus activation) is asked to when a
// call begins to wait, at most once a minute. The module owns nothing the
// server shows once it stops: the notification is withdrawn at unload (and
// so when Pidgin quits), also one whose id is still on its way.
#pragma once

#include <glib.h>

#include <connection.h>
#include <prefs.h>

// At load: takes the call observer and watches the session bus for a
// notification server. At unload: the notification withdrawn, the watch,
// the signal subscriptions and every timer of notify gone; replies still on
// their way find notify stopped and withdraw what they announce.
void notify_start(void);
void notify_stop(void);

// Callback of notify_calls and urgent_after: off withdraws at once, on shows
// the waiting calls' notification.
void notify_pref_changed_cb(const char *name, PurplePrefType type, gconstpointer value,
                            gpointer null);
// Handler of the connections' "signed-on": the account is back, and its
// calls that still wait ring anew (a dismissed notification shows again).
void notify_signed_on(PurpleConnection *gc);
