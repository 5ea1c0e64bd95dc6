// Kept free of Qt headers: gio's structures use a member named "signals".
#include "PouchUI/Qt/Panels/DisplayOptionsWatch.h"

#include <gio/gio.h>

#include <vector>

namespace morvane {

// The two vectors run in parallel: the handler at an index belongs to the settings object at the
// same index. GLib holds this struct's address as callback data, so it must stay put until the
// handlers are disconnected.
struct DisplayOptionsWatch::Impl {
    std::function<void()> changed;
    std::vector<GSettings*> settings;
    std::vector<gulong> handlers;

    // Runs for a change to any key of a watched schema, since the signal is connected without a
    // key name.
    static void onChanged(GSettings*, gchar*, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        if (impl->changed) impl->changed();
    }
};

DisplayOptionsWatch::DisplayOptionsWatch(std::function<void()> changed) : impl_(std::make_unique<Impl>()) {
    impl_->changed = std::move(changed);
    struct Watch {
        const char* schema;
        std::vector<const char*> keys;
    };
    const Watch watches[] = {
        {"org.gnome.desktop.a11y.interface", {"high-contrast"}},
        {"org.gnome.desktop.interface", {"enable-animations", "gtk-theme", "color-scheme"}},
    };
    // With no schemas installed there is no source, and the watch stays empty.
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return;
    for (const Watch& w : watches) {
        // A schema is looked up first because g_settings_new ends the program when one is missing;
        // here it is skipped.
        GSettingsSchema* schema = g_settings_schema_source_lookup(source, w.schema, TRUE);
        if (!schema) continue;
        GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
        const gulong handler = g_signal_connect(settings, "changed", G_CALLBACK(Impl::onChanged), impl_.get());
        // Some back ends report a key's changes only once it has been read.
        for (const char* key : w.keys)
            if (g_settings_schema_has_key(schema, key)) g_variant_unref(g_settings_get_value(settings, key));
        g_settings_schema_unref(schema);
        impl_->settings.push_back(settings);
        impl_->handlers.push_back(handler);
    }
}

DisplayOptionsWatch::~DisplayOptionsWatch() {
    for (std::size_t i = 0; i < impl_->settings.size(); ++i) {
        // Disconnecting comes before the release, so a settings object held elsewhere cannot call
        // back into the freed struct.
        g_signal_handler_disconnect(impl_->settings[i], impl_->handlers[i]);
        g_object_unref(impl_->settings[i]);
    }
}

int DisplayOptionsWatch::watched() const { return static_cast<int>(impl_->settings.size()); }

}  // namespace morvane
