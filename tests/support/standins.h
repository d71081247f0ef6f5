// The Pidgin side a test can set up: windows and their conversations, as the
// stand-ins for Pidgin's own functions report them to the module.
#pragma once

#include <gtk/gtk.h>

extern "C" {
#include <gtkconv.h>
#include <gtkconvwin.h>
}

namespace rig {
// PidginWindow *, as pidgin_conv_windows_get_list() returns them; owned by the test.
extern GList *g_pidgin_windows;
}
