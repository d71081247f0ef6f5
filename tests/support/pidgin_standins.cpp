// SPDX-License-Identifier: GPL-2.0-or-later
// Stand-ins for the Pidgin functions the module calls. They live in Pidgin's
// program, not in a library, and libpurple opens a plugin with immediate
// binding, so every program here that loads the module (the tests' rig, the
// package probe, the end-to-end agent) links these and exports them
// (ENABLE_EXPORTS). They answer from the records they are handed and from
// rig::g_pidgin_windows, which only a test that opens windows fills (they
// are built in pidgin_windows.cpp): a program that opens none has no
// conversation windows.
//
// Pidgin's conversation handle carries the signals Pidgin registers on it;
// the stand-in registers the one the module connects to, the first time a
// running core asks for the handle, so every program that loads the module
// can connect to it and a test can emit it.
#include "support/pidgin_windows.h"

#include <core.h>
#include <signals.h>

namespace rig {

GList *g_pidgin_windows = nullptr;

} // namespace rig

namespace {

int g_conversations_handle;
bool g_conversations_registered = false; // in the core that runs now

// The core drops every signal as it quits; a core started later registers
// them anew.
void core_quitting_cb(void *) { g_conversations_registered = false; }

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

G_MODULE_EXPORT void *pidgin_conversations_get_handle(void)
{
    if (!g_conversations_registered && purple_get_core() != nullptr) {
        g_conversations_registered = true;
        // As Pidgin registers it: a tab is being hidden (closed while Pidgin
        // keeps its conversation).
        purple_signal_register(&g_conversations_handle, "conversation-hiding",
                               purple_marshal_VOID__POINTER, nullptr, 1,
                               purple_value_new(PURPLE_TYPE_BOXED, "PidginConversation *"));
        purple_signal_connect(purple_get_core(), "quitting", &g_conversations_handle,
                              PURPLE_CALLBACK(core_quitting_cb), nullptr);
    }
    return &g_conversations_handle;
}

} // extern "C"
