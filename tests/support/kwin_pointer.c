/* KWin's real pointer, moved as a user's mouse moves it, for the tests in a
 * KDE Plasma session: through KWin's fake-input protocol
 * (org_kde_kwin_fake_input). XWayland's own pointer, which xdotool moves, is
 * not the one KWin draws. KWin offers the protocol only to a program whose
 * launcher names it and asks for it (X-KDE-Wayland-Interfaces).
 *   kachelfang-test-pointer
 * Prints "ready", then reads lines "X Y" (the compositor's layout, logical
 * pixels, as XWayland's root window has them) and answers each with "ok" once
 * KWin has moved the pointer there. Ends with 3 when KWin does not offer the
 * protocol to it. It stays connected until its input ends: KWin drops the
 * pointer device it made for a client that leaves, and may hide the pointer
 * then. */
#include "fake-input-client-protocol.h"

#include <stdio.h>
#include <string.h>
#include <wayland-client.h>

static struct org_kde_kwin_fake_input *fake_input;

static void global(void *data, struct wl_registry *registry, uint32_t name, const char *interface, uint32_t version)
{
    (void)data;
    /* pointer_motion_absolute came with version 3 */
    if (strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 3)
        fake_input = wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 3);
}

static void global_remove(void *data, struct wl_registry *registry, uint32_t name)
{
    (void)data;
    (void)registry;
    (void)name;
}

static const struct wl_registry_listener registry_listener = {global, global_remove};

int main(void)
{
    struct wl_display *display = wl_display_connect(NULL);
    if (!display) {
        fprintf(stderr, "kachelfang-test-pointer: no Wayland compositor\n");
        return 1;
    }
    struct wl_registry *registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, NULL);
    if (wl_display_roundtrip(display) < 0)
        return 1;
    if (!fake_input) {
        fprintf(stderr, "kachelfang-test-pointer: the compositor does not offer org_kde_kwin_fake_input (version 3)\n");
        return 3;
    }
    org_kde_kwin_fake_input_authenticate(fake_input, "Kachelfang tests", "moves the pointer as a user would");
    if (wl_display_roundtrip(display) < 0)
        return 1;
    printf("ready\n");
    fflush(stdout);
    char line[128];
    while (fgets(line, sizeof line, stdin)) {
        double x, y;
        if (sscanf(line, "%lf %lf", &x, &y) != 2) {
            printf("fail: not \"X Y\"\n");
            fflush(stdout);
            continue;
        }
        org_kde_kwin_fake_input_pointer_motion_absolute(fake_input, wl_fixed_from_double(x), wl_fixed_from_double(y));
        /* KWin handles its clients' requests in order: after this round trip it has moved the pointer */
        if (wl_display_roundtrip(display) < 0)
            return 1;
        printf("ok\n");
        fflush(stdout);
    }
    wl_display_disconnect(display);
    return 0;
}
