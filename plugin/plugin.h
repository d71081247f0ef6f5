// SPDX-License-Identifier: GPL-2.0-or-later
// The plugin frame: the record the host's plugin loader reads, the
// preferences and their settings page, and the load and unload sequences that
// wire every handler of the other folders to the host's signals. Nothing here
// handles an event itself.
#pragma once

#include <glib.h>

#include <plugin.h>
#include <pluginpref.h>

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
void connect_alert_callbacks(PurplePlugin *plugin);
