// SPDX-License-Identifier: GPL-2.0-or-later
// The plugin frame: the record the host's plugin loader reads, the
// preferences and their settings page, and the load and unload sequences that
// wire every handler of the other folders to the host's signals. Nothing here
// handles an event itself, and the host needs only the entry point.
#pragma once

#include <glib.h>

#include <plugin.h>
#include <pluginpref.h>

extern "C" G_MODULE_EXPORT gboolean purple_init_plugin(PurplePlugin *plugin);
