// SPDX-License-Identifier: GPL-2.0-or-later
// Stand-ins for the Pidgin functions the module calls. They live in Pidgin's
// program, not in a library, and libpurple opens a plugin with immediate
// binding, so every program here that loads the module (the tests' rig, the
// package probe, the end-to-end agent) links these and exports them
// (ENABLE_EXPORTS). They answer from the records they are handed and from
// rig::g_pidgin_windows, which only a test that opens windows fills (they
// are built in pidgin_windows.cpp): a program that opens none has no
// conversation windows, no hidden conversations and no buddy-list window.
//
// Pidgin's conversation and buddy-list handles carry the signals Pidgin
// registers on them; the stand-ins register the ones the module connects to,
// the first time a running core asks for a handle, so every program that
// loads the module can connect to them and a test can emit them.
#include "support/pidgin_windows.h"

#include <core.h>
#include <signals.h>

namespace rig {

GList *g_pidgin_windows = nullptr;
PidginWindow *g_hidden_conversations = nullptr;
PidginBuddyList *g_pidgin_blist = nullptr;

} // namespace rig

namespace {

int g_conversations_handle;
int g_blist_handle;
bool g_signals_registered = false; // in the core that runs now

// The core drops every signal as it quits; a core started later registers
// them anew.
void core_quitting_cb(void *) { g_signals_registered = false; }

// As Pidgin registers them.
void register_signals()
{
    if (g_signals_registered || purple_get_core() == nullptr)
        return;
    g_signals_registered = true;
    // A tab is being hidden (closed while Pidgin keeps its conversation).
    purple_signal_register(&g_conversations_handle, "conversation-hiding",
                           purple_marshal_VOID__POINTER, nullptr, 1,
                           purple_value_new(PURPLE_TYPE_BOXED, "PidginConversation *"));
    // A window shows another tab; a hidden conversation is shown.
    purple_signal_register(&g_conversations_handle, "conversation-switched",
                           purple_marshal_VOID__POINTER, nullptr, 1,
                           purple_value_new(PURPLE_TYPE_SUBTYPE, PURPLE_SUBTYPE_CONVERSATION));
    purple_signal_register(&g_conversations_handle, "conversation-displayed",
                           purple_marshal_VOID__POINTER, nullptr, 1,
                           purple_value_new(PURPLE_TYPE_BOXED, "PidginConversation *"));
    // The buddy-list window exists.
    purple_signal_register(&g_blist_handle, "gtkblist-created", purple_marshal_VOID__POINTER,
                           nullptr, 1, purple_value_new(PURPLE_TYPE_SUBTYPE, PURPLE_SUBTYPE_BLIST));
    purple_signal_connect(purple_get_core(), "quitting", &g_conversations_handle,
                          PURPLE_CALLBACK(core_quitting_cb), nullptr);
}

} // namespace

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
    register_signals();
    return &g_conversations_handle;
}

G_MODULE_EXPORT void *pidgin_blist_get_handle(void)
{
    register_signals();
    return &g_blist_handle;
}

} // extern "C"
