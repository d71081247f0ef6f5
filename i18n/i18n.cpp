// SPDX-License-Identifier: GPL-2.0-or-later
#include <glib.h>

#include "i18n/i18n.h"

namespace {

// The folder of the catalogues for a module loaded from module_path; owned
// by the caller.
char *text_domain_folder(const char *module_path)
{
    if (module_path != nullptr) {
        char *module_dir = g_path_get_dirname(module_path);
        char *beside = g_build_filename(module_dir, "locale", nullptr);
        g_free(module_dir);
        if (g_file_test(beside, G_FILE_TEST_IS_DIR))
            return beside;
        g_free(beside);
    }
    return g_strdup(VELLOMAR_LOCALE_DIR);
}

} // namespace

void bind_text_domain(const char *module_path)
{
    char *folder = text_domain_folder(module_path);
    bindtextdomain(VELLOMAR_TEXT_DOMAIN, folder);
    bind_textdomain_codeset(VELLOMAR_TEXT_DOMAIN, "UTF-8");
    g_free(folder);
}
