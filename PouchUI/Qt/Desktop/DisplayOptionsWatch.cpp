// Kept free of Qt headers: gio's structures use a member named "signals".
#include "PouchUI/Qt/Desktop/DisplayOptionsWatch.h"

#include <vector>

#include "PouchUI/Qt/Desktop/GioLibrary.h"

namespace morvane {

// Lives on the heap because GLib keeps its address as the callback's user data, which must stay
// valid while the handlers are connected. `settings` and `handlers` run in parallel: the handler
// at an index belongs to the settings object at the same index.
struct DisplayOptionsWatch::Impl {
    std::function<void()> changed;
    std::vector<GSettings*> settings;
    std::vector<gulong> handlers;

    // The key is ignored, and the signal is connected without a key detail, so a change to any key
    // of a watched schema calls back.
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
    const GioLibrary* gio = GioLibrary::get();
    // Without the library nothing is connected and `watched` returns 0.
    if (!gio) return;
    GSettingsSchemaSource* source = gio->schemaSourceDefault();
    if (!source) return;
    for (const Watch& w : watches) {
        // Looked up first because GLib aborts the program when settings are made for a schema that
        // is not installed; TRUE searches the parent sources too.
        GSettingsSchema* schema = gio->schemaSourceLookup(source, w.schema, TRUE);
        if (!schema) continue;
        GSettings* settings = gio->settingsNewFull(schema, nullptr, nullptr);
        const gulong handler = gio->signalConnectData(settings, "changed", G_CALLBACK(Impl::onChanged), impl_.get(),
                                                      nullptr, static_cast<GConnectFlags>(0));
        // Some back ends report a key's changes only once it has been read.
        for (const char* key : w.keys)
            if (gio->schemaHasKey(schema, key)) g_variant_unref(gio->settingsGetValue(settings, key));
        // The settings object holds its own reference to the schema.
        gio->schemaUnref(schema);
        impl_->settings.push_back(settings);
        impl_->handlers.push_back(handler);
    }
}

DisplayOptionsWatch::~DisplayOptionsWatch() {
    const GioLibrary* gio = GioLibrary::get();
    for (std::size_t i = 0; gio && i < impl_->settings.size(); ++i) {
        // Disconnected before the reference is dropped: if something else still held the object, a
        // later change would call into the freed Impl.
        gio->signalHandlerDisconnect(impl_->settings[i], impl_->handlers[i]);
        gio->objectUnref(impl_->settings[i]);
    }
}

int DisplayOptionsWatch::watched() const { return static_cast<int>(impl_->settings.size()); }

}  // namespace morvane
