// SPDX-License-Identifier: GPL-2.0-or-later
#include "settings/settings.h"

#include <cstring>

#include <plugin.h>

#include "i18n/i18n.h"

namespace {

// Keeps the settings in one constant table and makes three passes over it: registering defaults,
// clamping stored integers, and switching off what a loaded plug-in already offers. The passes
// share only the table and libpurple's preference store. Registration has to run first, because
// the clamp reads preferences that libpurple must already know.
constexpr int off = FALSE, on = TRUE;

// Each label reads whole at the settings dialog's default size, in every
// language.
constexpr Setting rows[] = {
    {pref_ring_interval, PURPLE_PREF_INT, 30, 0, 120,
     N_("Time in seconds between new message alerts."), SettingListener::none, nullptr},
    {pref_gone_notifications, PURPLE_PREF_BOOLEAN, on, 0, 0, N_("Send Gone notifications."),
     SettingListener::none, "GONE Notifications"},
    {pref_char_count, PURPLE_PREF_BOOLEAN, on, 0, 0,
     N_("Display remaining character count from 140 characters in chat window."),
     SettingListener::none, "Conv. input chars count"},
    {pref_flash_window, PURPLE_PREF_BOOLEAN, on, 0, 0, N_("Flash the windows of waiting calls."),
     SettingListener::alerts, nullptr},
    {pref_waiting_in_title, PURPLE_PREF_BOOLEAN, on, 0, 0,
     N_("Count waiting calls in window titles."), SettingListener::alerts, nullptr},
    {pref_notify_calls, PURPLE_PREF_BOOLEAN, on, 0, 0, N_("Notify the desktop of waiting calls."),
     SettingListener::notify, nullptr},
    {pref_urgent_after, PURPLE_PREF_INT, 120, 0, 3600,
     N_("Urgent after waiting (seconds, 0 never):"), SettingListener::notify, nullptr},
    // Not on the page: the answer is changed on Pidgin's Sounds page.
    {pref_ring_sound_left_off, PURPLE_PREF_BOOLEAN, off, 0, 0, nullptr, SettingListener::none,
     nullptr},
};

// TRUE when a plug-in of exactly that name is loaded.
bool check_plugins(const char *name)
{
    // The list belongs to libpurple, so it is walked but not freed.
    for (GList *node = purple_plugins_get_loaded(); node != nullptr; node = node->next) {
        auto *plugin = static_cast<PurplePlugin *>(node->data);
        // The null tests guard strcmp; the match is on the name, case included, not on the
        // plug-in's id.
        if (plugin != nullptr && plugin->info != nullptr && plugin->info->name != nullptr &&
            std::strcmp(plugin->info->name, name) == 0)
            return true;
    }
    return false;
}

} // namespace

// A half-open range into the static table: the end pointer is one past the last row, and callers
// free nothing.
SettingRows settings_rows(void) { return {rows, rows + G_N_ELEMENTS(rows)}; }

void add_settings(void)
{
    // The parent goes in first, since libpurple refuses a preference whose parent is missing.
    purple_prefs_add_none(pref_root);
    for (const Setting &setting : rows) {
        // Whatever is not an integer is registered as a boolean, so a third type would need its
        // own branch.
        if (setting.type == PURPLE_PREF_INT)
            purple_prefs_add_int(setting.path, setting.default_value);
        else
            purple_prefs_add_bool(setting.path, setting.default_value);
    }
}

void keep_settings_in_bounds(void)
{
    for (const Setting &setting : rows) {
        if (setting.type != PURPLE_PREF_INT || (setting.min == 0 && setting.max == 0))
            continue;
        const int stored = purple_prefs_get_int(setting.path);
        // For the ring interval (0 to 120), a stored 500 becomes 120 and -5 becomes 0.
        const int shown = CLAMP(stored, setting.min, setting.max);
        if (shown != stored)
            purple_prefs_set_int(setting.path, shown);
    }
}

void switch_off_what_others_offer(void)
{
    // The null test must precede check_plugins, which passes the name to strcmp. Only plug-ins
    // loaded at this moment count.
    for (const Setting &setting : rows)
        if (setting.switched_off_by != nullptr && check_plugins(setting.switched_off_by))
            purple_prefs_set_bool(setting.path, FALSE);
}
