// SPDX-License-Identifier: GPL-2.0-or-later
// The offer to switch on the sound calls ring with. Ringing stays Pidgin's
// own sound event, so the agent's sound settings keep ruling it; this only
// makes sure a stock profile does not ring unheard without a word.
#include "calls/ring_offer.h"

#include <libintl.h>

#include <debug.h>
#include <prefs.h>
#include <request.h>

#include "settings/settings.h"

#include "i18n/i18n.h"

namespace {

void switch_on_cb(void *, int)
{
    purple_debug_misc("vellomar", "ring sound switched on\n");
    // Setting a preference that is gone would create one that is not Pidgin's.
    if (purple_prefs_exists(pidgin_pref_first_im_recv))
        purple_prefs_set_bool(pidgin_pref_first_im_recv, TRUE);
}

void leave_off_cb(void *, int)
{
    purple_debug_misc("vellomar", "ring sound left off\n");
    purple_prefs_set_bool(pref_ring_sound_left_off, TRUE);
}

} // namespace

void offer_ring_sound(PurplePlugin *plugin)
{
    // Only Pidgin has the preference; reading one that does not exist would
    // put an error in the debug log.
    if (!purple_prefs_exists(pidgin_pref_first_im_recv) ||
        purple_prefs_get_type(pidgin_pref_first_im_recv) != PURPLE_PREF_BOOLEAN)
        return;
    if (purple_prefs_get_bool(pidgin_pref_first_im_recv) ||
        purple_prefs_get_bool(pref_ring_sound_left_off))
        return;

    purple_debug_misc("vellomar", "ring sound is off: offering to switch it on\n");
    // Pidgin's own label, from Pidgin's own domain: as the agent's Pidgin
    // shows it on its Sounds page.
    const char *label = dgettext("pidgin", pidgin_first_im_recv_label);
    // TRANSLATORS: %s is the name of Pidgin's sound event, as Pidgin's
    // Sounds page shows it in your language.
    const char *format = _("Calls ring with the sound \"%s\", which is switched off.");
    char *primary = g_strdup_printf(format, label);
    const char *secondary =
        // TRANSLATORS: the menus as Pidgin names them, the alerts as the settings page does.
        _("Vellomar plays it when a call arrives and at every new message alert after that, "
          "until the call is answered. Switch it on? You can change this later in Tools \u2192 "
          "Preferences \u2192 Sounds.");
    // The plugin is the request's handle, so closing every request of the
    // module at unload closes this one and nothing else.
    purple_request_action(plugin, _("Vellomar: hear calls ring"), primary, secondary, 0, nullptr,
                          nullptr, nullptr, nullptr, 2, _("_Switch On"),
                          PURPLE_CALLBACK(switch_on_cb), _("_Leave Off"),
                          PURPLE_CALLBACK(leave_off_cb));
    g_free(primary);
}

void withdraw_ring_sound_offer(PurplePlugin *plugin)
{
    // The host would close it after unload too; closed here, the question
    // goes before anything else of the module does.
    purple_request_close_with_handle(plugin);
}
