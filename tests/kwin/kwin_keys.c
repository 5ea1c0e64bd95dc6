/* Presses keys on a KWin compositor through its fake input protocol, as
 * a quick tap on a keyboard would: every key down in the order given, then
 * up in the reverse order; with --hold-ms N first, the keys stay down N
 * milliseconds, as a person holding them does. Keys are Linux input event
 * codes (29 left Ctrl, 56 left Alt, 125 left Super, 47 V). Exits 0 when
 * the compositor took them, 1 when it offers no fake input, 2 on bad
 * arguments. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <wayland-client.h>

#include "fake-input-client-protocol.h"

static struct org_kde_kwin_fake_input* fake = NULL;

static void global(void* data, struct wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
    (void)data;
    if (strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 4)
        fake = wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4);
}

static void global_remove(void* data, struct wl_registry* registry, uint32_t name) {
    (void)data;
    (void)registry;
    (void)name;
}

static const struct wl_registry_listener listener = {global, global_remove};

int main(int argc, char** argv) {
    long holdMs = -1;
    if (argc >= 3 && strcmp(argv[1], "--hold-ms") == 0) {
        char* end = NULL;
        holdMs = strtol(argv[2], &end, 10);
        if (!end || *end != '\0' || holdMs < 0 || holdMs > 60000) {
            fprintf(stderr, "kwin_keys: not a time: %s\n", argv[2]);
            return 2;
        }
        argv += 2;
        argc -= 2;
    }
    if (argc < 2 || argc > 17) {
        fprintf(stderr, "usage: kwin_keys [--hold-ms N] code...\n");
        return 2;
    }
    uint32_t codes[16];
    for (int i = 1; i < argc; ++i) {
        char* end = NULL;
        const unsigned long code = strtoul(argv[i], &end, 10);
        if (!end || *end != '\0' || code == 0 || code > 767) {
            fprintf(stderr, "kwin_keys: not a key code: %s\n", argv[i]);
            return 2;
        }
        codes[i - 1] = (uint32_t)code;
    }
    struct wl_display* display = wl_display_connect(NULL);
    if (!display) {
        fprintf(stderr, "kwin_keys: no Wayland display\n");
        return 1;
    }
    struct wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &listener, NULL);
    wl_display_roundtrip(display);
    if (!fake) {
        fprintf(stderr, "kwin_keys: the compositor offers no fake input\n");
        wl_display_disconnect(display);
        return 1;
    }
    org_kde_kwin_fake_input_authenticate(fake, "kwin_keys", "test key presses");
    const int count = argc - 1;
    /* Downs and ups go in one message: the compositor takes them in a row.
     * Waiting for it between them would hold the keys as long as this
     * program then waits for the processor, which on a busy machine can
     * outlast the keyboard's repeat delay: a held key repeats, and a
     * global shortcut fires again with every repeat. */
    for (int i = 0; i < count; ++i) org_kde_kwin_fake_input_keyboard_key(fake, codes[i], 1);
    if (holdMs >= 0) {
        wl_display_roundtrip(display);
        const struct timespec hold = {holdMs / 1000, (holdMs % 1000) * 1000000L};
        nanosleep(&hold, NULL);
    }
    for (int i = count - 1; i >= 0; --i) org_kde_kwin_fake_input_keyboard_key(fake, codes[i], 0);
    const int ok = wl_display_roundtrip(display) >= 0;
    org_kde_kwin_fake_input_destroy(fake);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return ok ? 0 : 1;
}
