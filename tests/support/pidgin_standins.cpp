// SPDX-License-Identifier: GPL-2.0-or-later
// Stand-ins for the Pidgin functions the module calls. They live in Pidgin's
// program, not in a library, and libpurple opens a plugin with immediate
// binding, so every program here that loads the module (the tests' rig, the
// package probe, the end-to-end agent) links these and exports them
// (ENABLE_EXPORTS). They answer from the records they are handed and from
// rig::g_pidgin_windows, which only a test that opens windows fills (they
// are built in pidgin_windows.cpp): a program that opens none has no
// conversation windows, no hidden conversations and no buddy-list window.
// The signal handles are Pidgin's instances; the rig registers Pidgin's
// signals on them (rig.cpp).
#include "support/pidgin_windows.h"

namespace rig {

GList *g_pidgin_windows = nullptr;
PidginWindow *g_hidden_conversations = nullptr;
PidginBuddyList *g_pidgin_blist = nullptr;

} // namespace rig

extern "C" {

G_MODULE_EXPORT PidginWindow *pidgin_conv_get_window(PidginConversation *gtkconv)
{
    return gtkconv != nullptr ? gtkconv->win : nullptr;
}

G_MODULE_EXPORT GList *pidgin_conv_window_get_gtkconvs(PidginWindow *win)
{
    return win != nullptr ? win->gtkconvs : nullptr;
}

G_MODULE_EXPORT GList *pidgin_conv_windows_get_list(void) { return rig::g_pidgin_windows; }

// As Pidgin's: a hidden conversation's tab lives in a window of its own that
// is never shown and not in the window list.
G_MODULE_EXPORT gboolean pidgin_conv_is_hidden(PidginConversation *gtkconv)
{
    return gtkconv != nullptr && rig::g_hidden_conversations != nullptr &&
           gtkconv->win == rig::g_hidden_conversations;
}

G_MODULE_EXPORT PidginBuddyList *pidgin_blist_get_default_gtk_blist(void)
{
    return rig::g_pidgin_blist;
}

G_MODULE_EXPORT void *pidgin_conversations_get_handle(void)
{
    static int handle;
    return &handle;
}

G_MODULE_EXPORT void *pidgin_blist_get_handle(void)
{
    static int handle;
    return &handle;
}

} // extern "C"
