// SPDX-License-Identifier: GPL-2.0-or-later
// vellomar_package_probe MODULE_PATH DOMAIN
//
// Probes an installed copy of the module the way Pidgin's plugin loader does,
// on a real headless libpurple core in a throwaway user folder, and checks
// that its purple_init_plugin registered it under the module's id, with its
// preferences, and that it loads (saying in the debug log that it serves
// DOMAIN) and unloads. Prints what it found; exits 0 when everything holds,
// 1 otherwise.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <glib.h>
#include <glib/gstdio.h>

#include <blist.h>
#include <core.h>
#include <debug.h>
#include <eventloop.h>
#include <plugin.h>
#include <prefs.h>
#include <util.h>

#include "support/user_dir.h"

// Pidgin's functions, which the module binds at load, come from the shared
// stand-ins (tests/support/pidgin_standins.cpp); no conversation window is
// opened here.

namespace {

const char module_id[] = "core-zennory-vellomar";

// No main loop runs: timers are accepted and never fire.
guint g_next_timer = 1;
guint timeout_add(guint, GSourceFunc, gpointer) { return g_next_timer++; }
gboolean timeout_remove(guint) { return TRUE; }
guint input_add(int, PurpleInputCondition, PurpleInputFunction, gpointer) { return 0; }

PurpleEventLoopUiOps eventloop_ops = {
    timeout_add, timeout_remove, input_add, timeout_remove, nullptr,
    nullptr,     nullptr,        nullptr,   nullptr,
};

// The module's own debug lines ("vellomar", misc level), as Pidgin's debug
// window would show them.
std::vector<std::string> g_module_lines;

void debug_print(PurpleDebugLevel level, const char *category, const char *text)
{
    if (level == PURPLE_DEBUG_MISC && category != nullptr && text != nullptr &&
        std::strcmp(category, "vellomar") == 0)
        g_module_lines.push_back(text);
}
gboolean debug_is_enabled(PurpleDebugLevel, const char *) { return TRUE; }

PurpleDebugUiOps debug_ops = {
    debug_print, debug_is_enabled, nullptr, nullptr, nullptr, nullptr,
};

int g_failures = 0;

void check(bool ok, const std::string &what)
{
    std::printf("%s %s\n", ok ? "ok:  " : "FAIL:", what.c_str());
    if (!ok)
        ++g_failures;
}

std::string text(const char *s) { return s != nullptr ? s : "(null)"; }

// " (the loader's error)" when the host recorded one.
std::string error_of(PurplePlugin *plugin)
{
    return plugin->error != nullptr ? std::string(" (") + plugin->error + ")" : "";
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s MODULE_PATH DOMAIN\n", argv[0]);
        return 2;
    }
    const std::string module_path = argv[1];
    const std::string serving = std::string("serving ") + argv[2] + "\n";
    if (!g_file_test(module_path.c_str(), G_FILE_TEST_IS_REGULAR)) {
        std::printf("FAIL: no module at %s\n", module_path.c_str());
        return 1;
    }

    char *dir = g_dir_make_tmp("vellomar-probe-XXXXXX", nullptr);
    if (dir == nullptr || !rig::write_quiet_prefs(dir)) {
        std::fprintf(stderr, "cannot prepare a user folder\n");
        return 2;
    }
    const std::string user_dir = dir;
    g_free(dir);

    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    purple_util_set_user_dir(user_dir.c_str());
    purple_debug_set_enabled(g_getenv("VELLOMAR_PROBE_DEBUG") != nullptr);
    purple_debug_set_ui_ops(&debug_ops);
    purple_eventloop_set_ui_ops(&eventloop_ops);
    if (!purple_core_init("vellomar-probe")) {
        std::fprintf(stderr, "libpurple's core did not start\n");
        rig::remove_tree(user_dir);
        return 2;
    }
    // Loading files the service's group in the buddy list, as Pidgin has one.
    purple_set_blist(purple_blist_new());
    purple_blist_load();

    PurplePlugin *plugin = purple_plugin_probe(module_path.c_str());
    check(plugin != nullptr, "probed " + module_path);
    if (plugin != nullptr) {
        check(plugin->error == nullptr, "no loader error" + error_of(plugin));
        check(plugin->info != nullptr && plugin->info->id != nullptr &&
                  std::strcmp(plugin->info->id, module_id) == 0,
              std::string("id is ") + module_id + " (" +
                  text(plugin->info ? plugin->info->id : nullptr) + ")");
        check(plugin->path != nullptr && module_path == plugin->path,
              "registered from that file (" + text(plugin->path) + ")");
        check(purple_plugins_find_with_id(module_id) == plugin,
              "the host finds it by id among its plugins");
        check(plugin->info != nullptr && plugin->info->version != nullptr &&
                  std::strcmp(plugin->info->version, VELLOMAR_VERSION) == 0,
              std::string("version is ") + VELLOMAR_VERSION);
        for (const char *pref :
             {"/plugins/core/vellomar/ring_interval", "/plugins/core/vellomar/gone_notifications",
              "/plugins/core/vellomar/char_count"})
            check(purple_prefs_exists(pref), std::string("preference ") + pref + " registered");

        if (g_failures == 0) {
            gboolean loaded = purple_plugin_load(plugin);
            check(loaded && purple_plugin_is_loaded(plugin), "loads" + error_of(plugin));
            size_t said = 0;
            for (const auto &line : g_module_lines)
                said += line == serving ? 1 : 0;
            check(said == 1,
                  "says once in the debug log: " + serving.substr(0, serving.size() - 1));
            if (loaded)
                check(purple_plugin_unload(plugin), "unloads");
        }
    }

    purple_core_quit();
    rig::remove_tree(user_dir);
    return g_failures == 0 ? 0 : 1;
}
