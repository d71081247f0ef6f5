// SPDX-License-Identifier: GPL-2.0-or-later
// Alerts: what an agent sees of waiting calls, for when the ring goes
// unheard. Each Pidgin window that holds an unanswered call carries the
// window manager's urgency hint (unless it has the focus), cleared and set
// again at every ring tick so that a window manager that cleared it sees a
// change; a call in a hidden conversation flashes the buddy-list window.
// While calls wait, the titles of the buddy-list window and of each window
// holding a waiting call begin with "(N waiting) ", once, whatever text
// other plug-ins put before or after the title (the marker is recognised by
// the exact titles alerts wrote, never by reading its words). When the
// caller's name arrives and Pidgin writes the window's title afresh, the
// text other plug-ins had around the old title (Message Notification's
// "[N] " and "(*)") stands around the new name, until they change it.
//
// Stands on call tracking's observer (calls/): calls/ says when the set of
// waiting calls changes and when the ring ticks, alerts turns that into
// window changes. Never raises, moves or focuses a window. A hint that
// Pidgin's Message Notification plug-in set for unread messages in a window
// is left to it. The windows are Pidgin's; alerts keeps a record for each
// window it changed, dropped when the window is destroyed, and restores every
// hint and title it changed when it stops.
#pragma once

#include <glib.h>

#include <conversation.h>
#include <plugin.h>
#include <prefs.h>

#include "ui/ui.h"

// At load: takes the call observer and alerts the windows of waiting calls
// from now on. At unload: every hint and title is restored, every GTK handler
// and timer of alerts is gone.
void alerts_start(void);
void alerts_stop(void);

// Handlers of Pidgin's signals: a window shows another tab, a hidden
// conversation is shown, the buddy-list window exists.
void alerts_conversation_switched(PurpleConversation *conv);
void alerts_conversation_displayed(PidginConversation *gtkconv);
void alerts_blist_created(PurpleBuddyList *list);
// Callback of the two alert preferences: off takes effect at once.
void alerts_pref_changed_cb(const char *name, PurplePrefType type, gconstpointer value,
                            gpointer data);
