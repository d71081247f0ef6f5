// Stand-ins for what the module takes from the Pidgin executable. Pidgin's
// functions live in the program, not a library, so a test executable defines
// and exports its own (it links with --export-dynamic). The sound call is
// libpurple's: the module's call resolves to this definition first, which
// records exactly what was asked, without the host's two-second repeat filter.
#include "support/rig.h"

#include "support/standins.h"

namespace rig {
GList *g_pidgin_windows = nullptr;
}

extern "C" {

G_MODULE_EXPORT void purple_sound_play_event(PurpleSoundEventID event, const PurpleAccount *account)
{
    rig::recorded().sounds.push_back(rig::Sound{event, account});
}

G_MODULE_EXPORT PidginWindow *pidgin_conv_get_window(PidginConversation *gtkconv)
{
    return gtkconv != nullptr ? gtkconv->win : nullptr;
}

G_MODULE_EXPORT GList *pidgin_conv_window_get_gtkconvs(PidginWindow *win)
{
    return win != nullptr ? win->gtkconvs : nullptr;
}

G_MODULE_EXPORT GList *pidgin_conv_windows_get_list(void)
{
    return rig::g_pidgin_windows;
}

} // extern "C"
