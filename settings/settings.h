// SPDX-License-Identifier: GPL-2.0-or-later
// The module's settings, one row each (settings.cpp): where it is stored,
// its type, default and bounds, its label on the settings page, which
// folder hears it change, and the plug-in that, when loaded, offers the
// same and switches it off. The defaults, the bounds kept at load, the
// settings page and the listeners are all read from the rows, so a new
// setting is one row. Below every feature: it stands on libpurple alone, and
// names a listening folder without calling it (plugin/ connects it).
//
// The paths are stored in every agent's prefs.xml: never change one.
// Every reader reads the value at the moment it needs it.
//
// Also here, by name, the settings of Pidgin's that the module reads.
#pragma once

#include <cstddef>

#include <glib.h>

#include <prefs.h>

// ---- The module's own -------------------------------------------------------
inline constexpr char pref_root[] = "/plugins/core/vellomar";
inline constexpr char pref_ring_interval[] = "/plugins/core/vellomar/ring_interval"; // seconds
inline constexpr char pref_gone_notifications[] = "/plugins/core/vellomar/gone_notifications";
inline constexpr char pref_char_count[] = "/plugins/core/vellomar/char_count";
inline constexpr char pref_flash_window[] = "/plugins/core/vellomar/flash_window";
inline constexpr char pref_waiting_in_title[] = "/plugins/core/vellomar/waiting_in_title";
inline constexpr char pref_notify_calls[] = "/plugins/core/vellomar/notify_calls";
inline constexpr char pref_urgent_after[] = "/plugins/core/vellomar/urgent_after"; // seconds
// The agent answered "Leave Off" when offered the ring's sound (calls/).
inline constexpr char pref_ring_sound_left_off[] = "/plugins/core/vellomar/ring_sound_left_off";

// The folder that hears a setting change while the module runs (off takes
// effect at once); the others read it when they next need it.
enum class SettingListener { none, alerts, notify };

struct Setting {
    const char *path;
    PurplePrefType type; // PURPLE_PREF_BOOLEAN or PURPLE_PREF_INT
    int default_value;   // TRUE or FALSE for a boolean
    // An integer's bounds on the page, kept at load; both 0 for a boolean.
    int min, max;
    // The page's label, in English (marked for translation, looked up as the
    // page is built); null keeps the setting off the page.
    const char *label;
    SettingListener listener;
    // The name of a plug-in that offers the same feature: loaded beside the
    // module, it switches the setting off for good. Null for none.
    const char *switched_off_by;
};

// The rows, in the order of the settings page.
struct SettingRows {
    const Setting *begin_, *end_;
    const Setting *begin() const { return begin_; }
    const Setting *end() const { return end_; }
};
SettingRows settings_rows(void);

// Adds every setting with its default; a value already stored stays (the
// defaults apply on first use only).
void add_settings(void);

// A stored integer outside its bounds (prefs.xml edited by hand, or by
// another program) is what the page shows of it, and is stored so: the
// nearest bound. What the module does is then what the agent reads.
void keep_settings_in_bounds(void);

// Each setting whose feature a loaded plug-in offers (by its exact name) is
// switched off, and stays so once that plug-in is gone.
void switch_off_what_others_offer(void);

// ---- Pidgin's, read by the module ---------------------------------------------
// Each may be missing (another client than Pidgin): a reader asks
// purple_prefs_exists first.
//
// The switch of PURPLE_SOUND_FIRST_RECEIVE, the event every ring plays, and
// its label on Pidgin's Sounds page, in Pidgin's text domain. A new profile
// has it off (calls/ offers to switch it on).
inline constexpr char pidgin_pref_first_im_recv[] = "/pidgin/sound/enabled/first_im_recv";
inline constexpr char pidgin_first_im_recv_label[] = "Message received begins conversation";
// "Hide new IM conversations": "never", "away" or "always" (messages/ knows
// when Pidgin creates a caller's conversation hidden).
inline constexpr char pidgin_pref_hide_new[] = "/pidgin/conversations/im/hide_new";
// Pidgin's "/pidgin/conversations/im/close_immediately" (TRUE, the stock
// value: a closed tab is destroyed; FALSE: it is hidden and destroyed
// minutes later) is not read: the module hears the hiding itself, in
// Pidgin's "conversation-hiding" signal, and treats it as closing.
