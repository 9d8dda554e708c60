/* Waits until a window manager has taken over the X server's screen, for
 * scripts/with-xserver.sh:
 *   kachelfang-test-wm-ready PID
 * PID is the window manager's process. It has taken over once it has framed a
 * window that appeared after it started: the window shown (viewable), in the
 * Normal state (WM_STATE), with a parent that is not the root window, and,
 * where the window manager announces frame extents at all
 * (_NET_FRAME_EXTENTS in _NET_SUPPORTED; i3 does not), its extents set. Some
 * claim the screen (_NET_SUPPORTING_WM_CHECK) long before they manage
 * windows. A window mapped while the window manager starts up may slip
 * through its first look at the screen and stay unmanaged: after 5 s another
 * probe window follows, up to 12. Once one is framed, it goes again, and the
 * wait ends when the window manager has taken it off its list
 * (_NET_CLIENT_LIST). Every check is made when an event says that something
 * changed. Ends with 0 once ready, 1 otherwise, saying why. */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

enum { PROBES = 12, PROBE_MS = 5000, UNLIST_MS = 10000 };

static xcb_connection_t *c;
static xcb_window_t root;
static pid_t wm;
static int wm_fd = -1;
static xcb_atom_t WM_STATE, WM_PROTOCOLS, WM_DELETE_WINDOW, NET_SUPPORTED, NET_FRAME_EXTENTS, NET_CLIENT_LIST,
    NET_WM_NAME, UTF8_STRING;

static xcb_atom_t atom(const char *name)
{
    xcb_intern_atom_reply_t *r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, strlen(name), name), NULL);
    if (!r) {
        fprintf(stderr, "kachelfang-test-wm-ready: the X server does not name the atom %s\n", name);
        exit(1);
    }
    xcb_atom_t a = r->atom;
    free(r);
    return a;
}

static long long now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

/* The property, or NULL where the window has none (or is gone). */
static xcb_get_property_reply_t *property(xcb_window_t w, xcb_atom_t name)
{
    xcb_get_property_reply_t *r =
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), NULL);
    if (r && r->type == XCB_NONE) {
        free(r);
        return NULL;
    }
    return r;
}

/* Whether a 32-bit list property of the window holds the value. */
static int holds(xcb_window_t w, xcb_atom_t name, uint32_t value)
{
    xcb_get_property_reply_t *r = property(w, name);
    int found = 0;
    if (r && r->format == 32) {
        const uint32_t *v = xcb_get_property_value(r);
        for (int i = 0; i < xcb_get_property_value_length(r) / 4 && !found; i++)
            found = v[i] == value;
    }
    free(r);
    return found;
}

static int framed(xcb_window_t w)
{
    xcb_get_window_attributes_reply_t *a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), NULL);
    int viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
    free(a);
    if (!viewable)
        return 0;
    xcb_get_property_reply_t *state = property(w, WM_STATE);
    /* 1: NormalState */
    int normal = state && state->format == 32 && xcb_get_property_value_length(state) >= 4 &&
                 *(const uint32_t *)xcb_get_property_value(state) == 1;
    free(state);
    if (!normal)
        return 0;
    xcb_query_tree_reply_t *tree = xcb_query_tree_reply(c, xcb_query_tree(c, w), NULL);
    int reparented = tree && tree->parent != root;
    free(tree);
    if (!reparented)
        return 0;
    if (!holds(root, NET_SUPPORTED, NET_FRAME_EXTENTS))
        return 1;
    xcb_get_property_reply_t *extents = property(w, NET_FRAME_EXTENTS);
    int announced = extents && extents->type == XCB_ATOM_CARDINAL;
    free(extents);
    return announced;
}

/* A top-level window as a small X client maps it: named, placed by the
 * program, and telling of every change to it. */
static xcb_window_t probe(int n)
{
    char title[64];
    snprintf(title, sizeof title, "kachelfang-probe-%d-%d", (int)getpid(), n);
    xcb_window_t w = xcb_generate_id(c);
    uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE |
                      XCB_EVENT_MASK_VISIBILITY_CHANGE | XCB_EVENT_MASK_EXPOSURE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, root, 0, 0, 60, 30, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, strlen(title), title);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, NET_WM_NAME, UTF8_STRING, 8, strlen(title), title);
    static const char class[] = "kachelfang-probe\0Kachelfang-probe";
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof class, class);
    /* WM_HINTS: input, initially Normal */
    const uint32_t hints[9] = {1 | 2, 1, 1};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9, hints);
    /* WM_NORMAL_HINTS: the position and size the user asked for (USPosition, USSize) */
    const uint32_t size[18] = {1 | 2, 0, 0, 60, 30};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18, size);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, WM_PROTOCOLS, XCB_ATOM_ATOM, 32, 1, &WM_DELETE_WINDOW);
    xcb_map_window(c, w);
    xcb_flush(c);
    return w;
}

/* Whether the window manager's process has ended. */
static int wm_ended(void)
{
    if (wm_fd >= 0) {
        struct pollfd p = {wm_fd, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }
    return kill(wm, 0) < 0 && errno == ESRCH;
}

/* Waits for events until the deadline, and takes them all: 1 when some came,
 * 0 at the deadline; ends the program when the window manager or the
 * connection has gone. */
static int wait_events(long long deadline)
{
    for (;;) {
        int got = 0;
        xcb_generic_event_t *e;
        while ((e = xcb_poll_for_event(c))) {
            free(e);
            got = 1;
        }
        if (xcb_connection_has_error(c)) {
            fprintf(stderr, "kachelfang-test-wm-ready: the X server closed the connection\n");
            exit(1);
        }
        if (wm_ended()) {
            fprintf(stderr, "kachelfang-test-wm-ready: the window manager ended\n");
            exit(1);
        }
        if (got)
            return 1;
        long long left = deadline - now_ms();
        if (left <= 0)
            return 0;
        struct pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wm_fd, POLLIN, 0}};
        if (poll(fds, wm_fd >= 0 ? 2 : 1, (int)left) < 0 && errno != EINTR) {
            perror("kachelfang-test-wm-ready: poll");
            exit(1);
        }
    }
}

int main(int argc, char **argv)
{
    if (argc != 2 || (wm = (pid_t)atoi(argv[1])) <= 0) {
        fprintf(stderr, "usage: kachelfang-test-wm-ready PID (the window manager's process)\n");
        return 2;
    }
    /* Readable once the process has ended. Where there is none, its end is
     * asked after at each wake-up: the window manager's windows go with it. */
    wm_fd = (int)syscall(SYS_pidfd_open, wm, 0);
    if (wm_fd < 0 && errno == ESRCH) {
        fprintf(stderr, "kachelfang-test-wm-ready: the window manager ended\n");
        return 1;
    }
    int screen_number;
    c = xcb_connect(NULL, &screen_number);
    if (xcb_connection_has_error(c)) {
        fprintf(stderr, "kachelfang-test-wm-ready: cannot open the display\n");
        return 1;
    }
    xcb_screen_iterator_t s = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number; i++)
        xcb_screen_next(&s);
    root = s.data->root;
    WM_STATE = atom("WM_STATE");
    WM_PROTOCOLS = atom("WM_PROTOCOLS");
    WM_DELETE_WINDOW = atom("WM_DELETE_WINDOW");
    NET_SUPPORTED = atom("_NET_SUPPORTED");
    NET_FRAME_EXTENTS = atom("_NET_FRAME_EXTENTS");
    NET_CLIENT_LIST = atom("_NET_CLIENT_LIST");
    NET_WM_NAME = atom("_NET_WM_NAME");
    UTF8_STRING = atom("UTF8_STRING");
    /* _NET_SUPPORTED and _NET_CLIENT_LIST change on the root window; frames
     * come and go below it */
    uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &events);

    xcb_window_t w = XCB_NONE;
    for (int n = 1; n <= PROBES && w == XCB_NONE; n++) {
        xcb_window_t candidate = probe(n);
        long long deadline = now_ms() + PROBE_MS;
        do {
            if (framed(candidate)) {
                w = candidate;
                break;
            }
        } while (wait_events(deadline));
        xcb_destroy_window(c, candidate);
        xcb_flush(c);
    }
    if (w == XCB_NONE) {
        fprintf(stderr, "kachelfang-test-wm-ready: the window manager framed none of %d probe windows\n", PROBES);
        return 1;
    }
    long long deadline = now_ms() + UNLIST_MS;
    do {
        if (!holds(root, NET_CLIENT_LIST, w))
            return 0;
    } while (wait_events(deadline));
    fprintf(stderr, "kachelfang-test-wm-ready: the window manager keeps a gone probe window on its list\n");
    return 1;
}
