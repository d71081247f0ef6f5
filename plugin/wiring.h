// SPDX-License-Identifier: GPL-2.0-or-later
// Inside plugin/: every host signal the module listens to, connected once
// under the plug-in's handle (the host disconnects them all at unload).
#pragma once

#include <plugin.h>

void connect_host_signals(PurplePlugin *plugin);
