// Start-up, taken in turns with two minimal Qt Widgets programs on the same X
// server. Time from process start to the control window being mapped, against
// a program that maps an empty window; and time until the control window shows
// its buttons' text, against a program whose window shows one labelled button.
// The second pays for fonts and text as every real program does, and is the
// start-up that users feel. (The empty window maps before Qt has loaded a
// single font, and so does a window with a button: only the text on the screen
// tells when the program is ready.)
#include "BenchTable.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

extern char **environ;

namespace {

xcb_connection_t *c;
xcb_window_t root;

xcb_atom_t atom(const char *name)
{
    auto *r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
    xcb_atom_t a = r->atom;
    free(r);
    return a;
}

std::string title(xcb_window_t w)
{
    auto *r = xcb_get_property_reply(c, xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 0, 64), nullptr);
    std::string t;
    if (r) {
        t.assign(static_cast<const char *>(xcb_get_property_value(r)), size_t(xcb_get_property_value_length(r)));
        free(r);
    }
    return t;
}

// The viewable client window of that title, or 0.
xcb_window_t viewableWindowTitled(const std::string &wanted)
{
    static const xcb_atom_t clients = atom("_NET_CLIENT_LIST");
    auto *r = xcb_get_property_reply(c, xcb_get_property(c, 0, root, clients, XCB_ATOM_WINDOW, 0, 1024), nullptr);
    xcb_window_t found = 0;
    if (r) {
        auto *w = static_cast<xcb_window_t *>(xcb_get_property_value(r));
        for (int i = 0; i < xcb_get_property_value_length(r) / 4 && !found; ++i) {
            if (title(w[i]) != wanted)
                continue;
            auto *a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w[i]), nullptr);
            if (a && a->map_state == XCB_MAP_STATE_VIEWABLE)
                found = w[i];
            free(a);
        }
        free(r);
    }
    return found;
}

// Whether the window shows text: dark pixels on its light face. Until the
// program paints, its window shows the light grey that the root window was
// given (Qt's windows have no background of their own).
bool showsText(xcb_window_t w)
{
    auto *g = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
    if (!g)
        return false;
    auto *img = xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, w, 0, 0, g->width, g->height, ~0u),
                                    nullptr);
    free(g);
    if (!img)
        return false;
    const auto *p = xcb_get_image_data(img);
    const int bytes = xcb_get_image_data_length(img);
    int dark = 0;
    for (int i = 0; i + 3 < bytes; i += 4) // 32 bits per pixel at depth 24: B, G, R, unused
        if (p[i] < 0x50 && p[i + 1] < 0x50 && p[i + 2] < 0x50)
            ++dark;
    free(img);
    return dark >= 20;
}

struct Times {
    double mapped = -1;  // ms until the window is viewable
    double painted = -1; // ms until it shows its text
};

// untilText: also wait for the window's text; an empty window has none.
Times timeToWindow(const std::string &program, const std::string &windowTitle, bool untilText,
                   const char *arg = nullptr)
{
    char *argv[] = {const_cast<char *>(program.c_str()), const_cast<char *>(arg), nullptr};
    QElapsedTimer clock;
    clock.start();
    pid_t pid;
    Times t;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0)
        return t;
    xcb_window_t w = 0;
    while (clock.elapsed() < 20000) {
        if (!w && (w = viewableWindowTitled(windowTitle)))
            t.mapped = double(clock.nsecsElapsed()) / 1e6;
        if (w && !untilText)
            break;
        if (w && showsText(w)) {
            t.painted = double(clock.nsecsElapsed()) / 1e6;
            break;
        }
        usleep(300);
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    // let the window manager forget the windows before the next start
    while (viewableWindowTitled(windowTitle))
        usleep(1000);
    usleep(100000);
    return t;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "no X server\n");
        return 1;
    }
    root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const QDir bin(QCoreApplication::applicationDirPath());
    const std::string ours = bin.filePath(QStringLiteral("kachelfang")).toStdString();
    const std::string minimal = bin.filePath(QStringLiteral("bench_minimal_window")).toStdString();
    const int runs = argc > 1 ? std::atoi(argv[1]) : 15;
    // A light grey root: what a window shows until its program paints it.
    const uint32_t grey = 0xC0C0C0;
    xcb_change_window_attributes(c, root, XCB_CW_BACK_PIXEL, &grey);
    xcb_clear_area(c, 0, root, 0, 0, 0, 0);
    xcb_flush(c);
    std::vector<double> ourMapped, ourPainted, emptyMapped, buttonPainted;
    timeToWindow(ours, "Screenshot", true); // warm the file cache for all three
    timeToWindow(minimal, "Minimal", false);
    timeToWindow(minimal, "Minimal", true, "button");
    for (int i = 0; i < runs; ++i) {
        const Times t = timeToWindow(ours, "Screenshot", true);
        ourMapped.push_back(t.mapped);
        ourPainted.push_back(t.painted);
        emptyMapped.push_back(timeToWindow(minimal, "Minimal", false).mapped);
        buttonPainted.push_back(timeToWindow(minimal, "Minimal", true, "button").painted);
    }
    printRow("start-up to control window mapped", median(ourMapped), "minimal Qt window mapped", median(emptyMapped),
             "ms", 1.3);
    printRow("start-up to control window's text shown", median(ourPainted), "Qt window, one labelled button",
             median(buttonPainted), "ms", 1.3);
    return 0;
}
