// SPDX-License-Identifier: GPL-2.0-or-later
// The test core loads only what it tests. purple_core_init adds libpurple's
// own plug-in folder to the search path and probes it at once: its XMPP
// protocol starts the media manager (GStreamer, whose device monitor brings
// up PulseAudio and Vulkan, threads that are still running as the process
// exits) and its Perl and Tcl loaders bring their interpreters. The rig puts
// its own protocol in the XMPP one's place, so none of that folder is wanted.
//
// libpurple calls purple_plugins_add_search_path through its symbol table,
// so this definition, exported by the test program, takes the place of its
// own: it leaves out that one folder and hands every other to libpurple.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dlfcn.h>

namespace {

// The folder's canonical name, so "/usr/lib/.../purple-2/" and a link to it
// count as the folder itself.
std::string canonical(const char *path)
{
    char resolved[PATH_MAX];
    if (realpath(path, resolved) != nullptr)
        return resolved;
    std::string text = path;
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

} // namespace

extern "C" __attribute__((visibility("default"))) void
purple_plugins_add_search_path(const char *path)
{
    if (path != nullptr && canonical(path) == canonical(VELLOMAR_HOST_PLUGIN_DIR))
        return;
    using AddSearchPath = void (*)(const char *);
    static const auto host =
        reinterpret_cast<AddSearchPath>(dlsym(RTLD_NEXT, "purple_plugins_add_search_path"));
    if (host != nullptr)
        host(path);
}
