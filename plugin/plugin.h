// SPDX-License-Identifier: GPL-2.0-or-later
// The plugin frame: the record the host's plugin loader reads, the
// preferences and their settings page, and the load and unload sequences that
// wire every handler of the other folders to the host's signals. Nothing here
// handles an event itself.
#pragma once

#include <glib.h>

#include <plugin.h>
#include <pluginpref.h>

// The module's preferences. Nothing listens for changes: each reader reads the
// value at the moment it needs it.
inline constexpr char pref_root[] = "/plugins/core/vellomar";
inline constexpr char pref_ring_interval[] = "/plugins/core/vellomar/ring_interval"; // seconds
inline constexpr char pref_gone_notifications[] = "/plugins/core/vellomar/gone_notifications";
inline constexpr char pref_char_count[] = "/plugins/core/vellomar/char_count";
// The agent answered "Leave Off" when offered the ring's sound (calls/); not
// on the settings page: the answer is changed on Pidgin's Sounds page.
inline constexpr char pref_ring_sound_left_off[] = "/plugins/core/vellomar/ring_sound_left_off";

extern "C" G_MODULE_EXPORT gboolean purple_init_plugin(PurplePlugin *plugin);

void init_plugin(PurplePlugin *plugin);
void init_prefs(void);
PurplePluginPrefFrame *get_plugin_pref_frame(PurplePlugin *plugin);
gboolean plugin_load(PurplePlugin *plugin);
gboolean plugin_unload(PurplePlugin *plugin);

// TRUE when a loaded plugin's name is exactly `name`.
gboolean check_plugins(const char *name);

void connect_callbacks(PurplePlugin *plugin);
void connect_blist_callbacks(PurplePlugin *plugin);
void connect_conv_callbacks(PurplePlugin *plugin);
void connect_gone_notify(PurplePlugin *plugin);
void connect_char_count(PurplePlugin *plugin);
void connect_account_callbacks(PurplePlugin *plugin);
void connect_connection_callbacks(PurplePlugin *plugin);
