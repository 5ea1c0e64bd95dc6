// GSettings readings through the real GSettings, on its in-memory backend
// so nothing of the user's desktop is read or changed. No Qt header here:
// gio's structures use a member named "signals".

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "PouchUI/Core/Design/DisplayEnvironment.h"
#include "PouchUI/Qt/Desktop/GSettingsReader.h"
#include "tests/uiqt/GSettingsTestSupport.h"

namespace morvane {
namespace {

// The fixture points GSettings at its in-memory backend before each test, then skips the test if
// the schemas are missing.
class GSettingsReaderTest : public ::testing::Test {
protected:
    // GIO picks its default backend once per process, so the variable has to be set before the
    // first GSettings object exists.
    void SetUp() override {
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        // g_settings_new aborts the whole process for a schema that is not installed, so a skip
        // here keeps the body from ever calling set.
        if (!testing::desktopSchemasInstalled())
            GTEST_SKIP() << "the desktop schemas are not installed";
    }
    // The value comes in with a floating reference, which g_settings_set_value takes over, so
    // callers do not unref it.
    static void set(const char* schema, const char* key, GVariant* value) {
        GSettings* settings = g_settings_new(schema);
        g_settings_set_value(settings, key, value);
        g_object_unref(settings);
    }
};

TEST_F(GSettingsReaderTest, ReadsTheKeysTheDisplayEnvironmentUses) {
    set("org.gnome.desktop.interface", "enable-animations", g_variant_new_boolean(FALSE));
    set("org.gnome.desktop.a11y.interface", "high-contrast", g_variant_new_boolean(TRUE));
    set("org.gnome.desktop.interface", "gtk-theme", g_variant_new_string("Adwaita-dark"));
    EXPECT_EQ(gsettings::readBool("org.gnome.desktop.interface", "enable-animations"), false);
    EXPECT_EQ(gsettings::readBool("org.gnome.desktop.a11y.interface", "high-contrast"), true);
    EXPECT_EQ(gsettings::readString("org.gnome.desktop.interface", "gtk-theme"), "Adwaita-dark");

    set("org.gnome.desktop.interface", "enable-animations", g_variant_new_boolean(TRUE));
    // The same key read again after a second write: an answer remembered from the first read would
    // still be false.
    EXPECT_EQ(gsettings::readBool("org.gnome.desktop.interface", "enable-animations"), true);
}

// GSettings itself aborts on an unknown schema or key, so these calls return only if the reader
// checks before it reads.
TEST_F(GSettingsReaderTest, MissingSchemaKeyOrTypeGivesNone) {
    EXPECT_EQ(gsettings::readBool("org.example.not-installed", "enable-animations"), std::nullopt);
    EXPECT_EQ(gsettings::readBool("org.gnome.desktop.interface", "no-such-key"), std::nullopt);
    EXPECT_EQ(gsettings::readBool("org.gnome.desktop.interface", "gtk-theme"), std::nullopt);  // a string
    EXPECT_EQ(gsettings::readString("org.gnome.desktop.interface", "enable-animations"), std::nullopt);
}

}  // namespace
}  // namespace morvane
