// SPDX-License-Identifier: GPL-2.0-or-later
// The module in the agent's language, with the catalogues the build compiled
// next to it: the plug-in's record, the settings labels, the ring sound's
// question and the count of waiting calls in window titles, in German and
// French; in English where the language has no catalogue, where the locale
// is "C" (gettext then ignores LANGUAGE), and where no catalogue lies next
// to the module. The language is the one the module finds when Pidgin
// binds it, so each case sets it before the module is probed.
#include "support/rig.h"
#include "support/pidgin_windows.h"

#include <clocale>
#include <string>
#include <vector>

#include <glib/gstdio.h>
#include <libintl.h>

#include <pluginpref.h>
#include <prefs.h>

#include "service/service.h"

namespace {

using rig::recorded;

// The agent's desktop as glibc's gettext reads it: LANGUAGE names the
// language, in a locale other than "C". C.UTF-8 is built into glibc, so the
// rig needs no generated locale.
struct Desktop {
    const char *language, *locale;
};

void use(const Desktop &desktop)
{
    g_setenv("LANGUAGE", desktop.language, TRUE);
    ASSERT_NE(std::setlocale(LC_ALL, desktop.locale), nullptr) << desktop.locale;
}

// What the agent reads, per language.
struct Reading {
    const char *summary, *description_start;
    std::vector<std::string> labels; // the settings, in the frame's order
    std::vector<std::string> buttons;
    const char *question_title, *question_start;
    // The words the question and the ring interval's label share: the agent
    // finds the setting the question speaks of by them.
    const char *alerts;
    const char *one_waiting, *two_waiting;
};

const Reading english = {
    "Enhanced feature support for Vellomar VR system.",
    "Repeats new chat alert noise",
    {"Time in seconds between new message alerts.", "Send Gone notifications.",
     "Display remaining character count from 140 characters in chat window.",
     "Flash the windows of waiting calls.", "Count waiting calls in window titles.",
     "Notify the desktop of waiting calls.", "Urgent after waiting (seconds, 0 never):"},
    {"_Switch On", "_Leave Off"},
    "Vellomar: hear calls ring",
    "Calls ring with the sound \"",
    "new message alert",
    "(1 waiting) ",
    "(2 waiting) ",
};

const Reading german = {
    "Erweiterte Unterstützung für das Vellomar-VR-System.",
    "Wiederholt das Signal eines neuen Chats",
    {"Sekunden zwischen Nachrichtensignalen.", "Verlassen des Gesprächs melden.",
     "Verbleibende Zeichen (von 140) anzeigen.", "Fenster wartender Anrufe blinken lassen.",
     "Wartende Anrufe im Fenstertitel zählen.", "Wartende Anrufe auf dem Desktop melden.",
     "Dringend nach Wartezeit (Sek., 0 nie):"},
    {"_Einschalten", "_Aus lassen"},
    "Vellomar: Anrufe hören",
    "Anrufe klingeln mit einem Klang von Pidgin: „",
    "Nachrichtensignal",
    "(1 wartet) ",
    "(2 warten) ",
};

const Reading french = {
    "Prise en charge étendue du système Vellomar VR.",
    "Répète l'alerte d'une nouvelle discussion",
    {"Secondes entre deux alertes de message.", "Envoyer les notifications de départ.",
     "Afficher les caractères restants (sur 140).", "Faire clignoter les fenêtres en attente.",
     "Compter les appels en attente dans les titres.",
     "Signaler les appels en attente sur le bureau.", "Urgent après (secondes, 0 jamais) :"},
    {"_Activer", "_Laisser désactivé"},
    "Vellomar : entendre les appels",
    "Les appels sonnent avec le son « ",
    "alertes de message",
    "(1 en attente) ",
    "(2 en attente) ",
};

struct LanguageCase {
    const char *name;
    Desktop desktop;
    const Reading *reading;
};

void PrintTo(const LanguageCase &c, std::ostream *os) { *os << c.name; }

const LanguageCase language_cases[] = {
    {"German", {"de", "C.UTF-8"}, &german},
    {"GermanRegion", {"de_AT:de", "C.UTF-8"}, &german},
    {"French", {"fr", "C.UTF-8"}, &french},
    {"EnglishWithoutACatalogue", {"sv", "C.UTF-8"}, &english},
    {"EnglishInTheCLocale", {"de", "C"}, &english},
    {"English", {"en", "C.UTF-8"}, &english},
};

std::string case_name(const ::testing::TestParamInfo<LanguageCase> &info)
{
    return info.param.name;
}

// Pidgin's sound preferences as Pidgin registers them, with the ring's event
// off as in a stock profile: loading the module asks about it.
void stock_pidgin_sounds()
{
    purple_prefs_add_none("/pidgin");
    purple_prefs_add_none("/pidgin/sound");
    purple_prefs_add_none("/pidgin/sound/enabled");
    purple_prefs_add_bool("/pidgin/sound/enabled/first_im_recv", FALSE);
}

std::vector<std::string> labels_of(PurplePlugin *plugin)
{
    PurplePluginPrefFrame *frame = plugin->info->prefs_info->get_plugin_pref_frame(plugin);
    std::vector<std::string> labels;
    for (GList *node = purple_plugin_pref_frame_get_prefs(frame); node != nullptr;
         node = node->next)
        labels.emplace_back(
            purple_plugin_pref_get_label(static_cast<PurplePluginPref *>(node->data)));
    purple_plugin_pref_frame_destroy(frame);
    return labels;
}

bool starts_with(const std::string &text, const std::string &start)
{
    return text.compare(0, start.size(), start) == 0;
}

class Translations : public rig::Test, public ::testing::WithParamInterface<LanguageCase> {};

TEST_P(Translations, PluginRecordAndSettingsReadInTheAgentsLanguage)
{
    use(GetParam().desktop);
    const Reading &reading = *GetParam().reading;
    PurplePlugin *plugin = probe_module();
    ASSERT_NE(plugin, nullptr);
    EXPECT_STREQ(plugin->info->name, "Vellomar") << "the service's name in every language";
    EXPECT_STREQ(plugin->info->summary, reading.summary);
    EXPECT_TRUE(starts_with(plugin->info->description, reading.description_start))
        << plugin->info->description;
    EXPECT_EQ(labels_of(plugin), reading.labels);
}

TEST_P(Translations, RingSoundQuestionAndItsButtonsReadInTheAgentsLanguage)
{
    use(GetParam().desktop);
    const Reading &reading = *GetParam().reading;
    stock_pidgin_sounds();
    ASSERT_NE(load_module(), nullptr);
    ASSERT_EQ(recorded().requests.size(), 1u);
    const rig::Request &request = recorded().requests[0];
    EXPECT_EQ(request.labels, reading.buttons);
    EXPECT_EQ(request.title, reading.question_title);
    EXPECT_TRUE(starts_with(request.primary, reading.question_start)) << request.primary;
    // The sound's name as the agent's Pidgin shows it, from Pidgin's domain.
    const std::string sound = dgettext("pidgin", "Message received begins conversation");
    EXPECT_NE(request.primary.find(sound), std::string::npos) << request.primary;
    // One name for one setting: the question speaks of the ring interval in
    // the words of its label on the settings page, in every language.
    const std::string ring_interval_label = labels_of(module()).at(0);
    EXPECT_NE(ring_interval_label.find(reading.alerts), std::string::npos) << ring_interval_label;
    EXPECT_NE(request.secondary.find(reading.alerts), std::string::npos) << request.secondary;
    EXPECT_EQ(request.secondary.find("ring interval"), std::string::npos) << request.secondary;
}

INSTANTIATE_TEST_SUITE_P(Languages, Translations, ::testing::ValuesIn(language_cases), case_name);

// The module loaded from a folder without catalogues beside it, as a copy
// put into a plugin folder by hand: it binds the install prefix's folder,
// where this build installed nothing, and reads in English.
class WithoutCatalogues : public rig::Test {
protected:
    void TearDown() override
    {
        rig::Test::TearDown();
        if (!copy_.empty()) {
            g_unlink(copy_.c_str());
            g_rmdir(folder_.c_str());
        }
    }

    PurplePlugin *probe_copy()
    {
        gchar *contents = nullptr;
        gsize length = 0;
        if (!g_file_get_contents(VELLOMAR_MODULE_PATH, &contents, &length, nullptr))
            return nullptr;
        gchar *folder = g_dir_make_tmp("vellomar-bare-XXXXXX", nullptr);
        folder_ = folder;
        copy_ = folder_ + "/vellomar.so";
        g_free(folder);
        const bool written = g_file_set_contents(copy_.c_str(), contents, length, nullptr);
        g_free(contents);
        return written ? purple_plugin_probe(copy_.c_str()) : nullptr;
    }

    std::string folder_, copy_;
};

TEST_F(WithoutCatalogues, TheModuleReadsInEnglish)
{
    const std::string installed =
        std::string(VELLOMAR_LOCALE_DIR) + "/de/LC_MESSAGES/pidgin-vellomar.mo";
    if (g_file_test(installed.c_str(), G_FILE_TEST_EXISTS))
        GTEST_SKIP() << "a German catalogue is installed on this machine: " << installed;
    use({"de", "C.UTF-8"});
    PurplePlugin *plugin = probe_copy();
    ASSERT_NE(plugin, nullptr);
    EXPECT_STREQ(plugin->info->summary, english.summary);
    EXPECT_EQ(labels_of(plugin), english.labels);
}

// Titles on real GTK windows: the buddy list counts every waiting call, a
// conversation's window those it holds.
class WaitingCount : public rig::WindowTest, public ::testing::WithParamInterface<LanguageCase> {
protected:
    std::string blist_title() const
    {
        return gtk_window_get_title(GTK_WINDOW(rig::g_pidgin_blist->window));
    }
    std::string window_title() const { return gtk_window_get_title(GTK_WINDOW(window_->window)); }
    PurpleConversation *call(const std::string &local)
    {
        receive(service_account_, rig::caller(local), "hi");
        return im(service_account_, rig::caller(local));
    }
};

TEST_P(WaitingCount, OneAndTwoWaitingCallsInTheAgentsLanguage)
{
    use(GetParam().desktop);
    const Reading &reading = *GetParam().reading;
    rig::new_pidgin_blist();
    load_module();

    PurpleConversation *c1 = call("c1");
    EXPECT_EQ(blist_title(), std::string(reading.one_waiting) + "Buddy List");
    PurpleConversation *c2 = call("c2");
    EXPECT_EQ(blist_title(), std::string(reading.two_waiting) + "Buddy List");
    EXPECT_TRUE(starts_with(window_title(), reading.two_waiting)) << window_title();

    // Retitled by others in between (Pidgin for the tab shown, Message
    // Notification with its count in front): the module's count stays one,
    // and goes whole once the calls are answered.
    gtk_window_set_title(GTK_WINDOW(window_->window), ("[1] " + window_title()).c_str());
    send(c1, "Hello");
    EXPECT_EQ(blist_title(), std::string(reading.one_waiting) + "Buddy List");
    const std::string title = window_title();
    EXPECT_EQ(title.find(reading.two_waiting), std::string::npos) << title;
    EXPECT_EQ(title.find(reading.one_waiting), title.rfind(reading.one_waiting)) << title;
    EXPECT_NE(title.find(reading.one_waiting), std::string::npos) << title;
    send(c2, "Hello");
    EXPECT_EQ(blist_title(), "Buddy List");
    EXPECT_EQ(window_title().find(reading.one_waiting), std::string::npos) << window_title();
    EXPECT_EQ(window_title().find("[1] "), 0u) << "Message Notification's count is its own";
}

INSTANTIATE_TEST_SUITE_P(Languages, WaitingCount, ::testing::ValuesIn(language_cases), case_name);

} // namespace
