// SPDX-License-Identifier: GPL-2.0-or-later
// A throwaway libpurple user folder for headless runs of the real core.
#pragma once

#include <string>

#include <glib.h>
#include <glib/gstdio.h>

namespace rig {

// prefs.xml for a core that stays quiet: no network discovery (UPnP, NAT-PMP,
// STUN) and no logging of its own. Written before the core starts, since it
// reads these at start.
inline bool write_quiet_prefs(const std::string &dir)
{
    const char *xml = "<?xml version='1.0' encoding='UTF-8' ?>\n"
                      "<pref version='1' name='/'>\n"
                      " <pref name='purple'>\n"
                      "  <pref name='logging'>\n"
                      "   <pref name='log_ims' type='bool' value='0'/>\n"
                      "   <pref name='log_chats' type='bool' value='0'/>\n"
                      "  </pref>\n"
                      "  <pref name='network'>\n"
                      "   <pref name='map_ports' type='bool' value='0'/>\n"
                      "   <pref name='auto_ip' type='bool' value='0'/>\n"
                      "   <pref name='stun_server' type='string' value='127.0.0.1'/>\n"
                      "  </pref>\n"
                      " </pref>\n"
                      "</pref>\n";
    const std::string path = dir + "/prefs.xml";
    return g_file_set_contents(path.c_str(), xml, -1, nullptr);
}

// Removes a folder and everything below it; links are removed, not followed.
inline void remove_tree(const std::string &path)
{
    if (GDir *dir = g_dir_open(path.c_str(), 0, nullptr)) {
        while (const char *name = g_dir_read_name(dir)) {
            const std::string child = path + "/" + name;
            if (g_file_test(child.c_str(), G_FILE_TEST_IS_DIR) &&
                !g_file_test(child.c_str(), G_FILE_TEST_IS_SYMLINK))
                remove_tree(child);
            else
                g_unlink(child.c_str());
        }
        g_dir_close(dir);
    }
    g_rmdir(path.c_str());
}

} // namespace rig
