// Time from process start to the control window being mapped, against a minimal
// Qt Widgets program mapping one window, alternately on the same X server.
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

bool viewableWindowTitled(const std::string &wanted)
{
    static const xcb_atom_t clients = atom("_NET_CLIENT_LIST");
    auto *r = xcb_get_property_reply(c, xcb_get_property(c, 0, root, clients, XCB_ATOM_WINDOW, 0, 1024), nullptr);
    bool found = false;
    if (r) {
        auto *w = static_cast<xcb_window_t *>(xcb_get_property_value(r));
        for (int i = 0; i < xcb_get_property_value_length(r) / 4 && !found; ++i) {
            if (title(w[i]) != wanted)
                continue;
            auto *a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w[i]), nullptr);
            found = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
            free(a);
        }
        free(r);
    }
    return found;
}

// Milliseconds from spawning the program until its window is viewable.
double timeToWindow(const std::string &program, const std::string &windowTitle)
{
    char *argv[] = {const_cast<char *>(program.c_str()), nullptr};
    QElapsedTimer clock;
    clock.start();
    pid_t pid;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0)
        return -1;
    double ms = -1;
    while (clock.elapsed() < 20000) {
        if (viewableWindowTitled(windowTitle)) {
            ms = double(clock.nsecsElapsed()) / 1e6;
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
    return ms;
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
    std::vector<double> a, b;
    timeToWindow(ours, "Screenshot"); // warm the file cache for both
    timeToWindow(minimal, "Minimal");
    for (int i = 0; i < runs; ++i) {
        a.push_back(timeToWindow(ours, "Screenshot"));
        b.push_back(timeToWindow(minimal, "Minimal"));
    }
    printRow("start-up to control window mapped", median(a), "minimal Qt window mapped", median(b), "ms", 1.3);
    return 0;
}
