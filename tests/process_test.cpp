// SPDX-License-Identifier: GPL-2.0-or-later
// The test process itself: it runs libpurple's core and the module and
// nothing besides. A media stack or a script interpreter started behind the
// tests' back keeps threads of its own running while the process exits, and
// writes its caches into the user's home.
#include "support/rig.h"

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <dlfcn.h>

namespace {

std::vector<std::string> mapped_files()
{
    std::vector<std::string> files;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        const auto slash = line.find('/');
        if (slash != std::string::npos)
            files.push_back(line.substr(slash));
    }
    return files;
}

class TestProcess : public rig::Test {};

TEST_F(TestProcess, MapsNoMediaStackNorPluginLoaderNorHostPlugin)
{
    ASSERT_NE(load_module(), nullptr);
    // What libpurple's own plug-in folder would bring: its protocols and
    // loaders, and through them GStreamer's plug-ins, PulseAudio, Vulkan,
    // Perl and Tcl.
    const char *unwanted[] = {VELLOMAR_HOST_PLUGIN_DIR "/",
                              "/gstreamer-1.0/",
                              "libpulse",
                              "libvulkan",
                              "libperl",
                              "libtcl",
                              "libtk"};
    std::set<std::string> loaded;
    for (const auto &file : mapped_files())
        for (const char *part : unwanted)
            if (file.find(part) != std::string::npos)
                loaded.insert(file);
    std::string names;
    for (const auto &file : loaded)
        names += "\n  " + file;
    EXPECT_TRUE(loaded.empty()) << "the test process maps:" << names;

    // libpurple links GStreamer; only its media manager starts it.
    using IsInitialized = int (*)();
    const auto gst_is_initialized =
        reinterpret_cast<IsInitialized>(dlsym(RTLD_DEFAULT, "gst_is_initialized"));
    if (gst_is_initialized != nullptr) {
        EXPECT_FALSE(gst_is_initialized()) << "GStreamer was started";
    }
}

} // namespace
