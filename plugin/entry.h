// SPDX-License-Identifier: GPL-2.0-or-later
// The plugin frame: the record the host's plugin loader reads, the
// preferences and their settings page, and the load and unload sequences
// (plugin.cpp; the page fitted to Pidgin's dialog in settings_page.cpp),
// and every host signal connected to the steps of the folders that hear it
// (wiring.cpp). Nothing here handles an event itself, and the host
// needs only the entry point.
#pragma once

#include <glib.h>

#include <plugin.h>

extern "C" G_MODULE_EXPORT gboolean purple_init_plugin(PurplePlugin *plugin);
