#pragma once
// Shared helpers of the tests: our application object around Qt Test, waiting
// for effects, answering modal boxes, and reading windows from the X server.
#include "forms/Application.h"

#include <QHash>
#include <QImage>
#include <QProcess>
#include <QRect>
#include <QStringList>
#include <QTest>
#include <cstdio>
#include <functional>
#include <sys/types.h>
#include <xcb/xcb.h>

// Runs the test object inside our application object instead of QTest's own.
#define KF_TEST_MAIN(TestObject)                                                                   \
    int main(int argc, char **argv)                                                                \
    {                                                                                              \
        TApplication app(argc, argv);                                                              \
        TestObject tc;                                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&tc, argc, argv);                                                      \
    }

// The same, on a session bus of the test's own that is there before the
// application object.
#define KF_TEST_MAIN_ON_OWN_BUS(TestObject)                                                        \
    int main(int argc, char **argv)                                                                \
    {                                                                                              \
        kt::SessionBus bus;                                                                        \
        if (!bus.running()) {                                                                      \
            std::fputs("dbus-daemon gave no session bus\n", stderr);                               \
            return 1;                                                                              \
        }                                                                                          \
        TApplication app(argc, argv);                                                              \
        TestObject tc;                                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&tc, argc, argv);                                                      \
    }

namespace kt {
// The one limit of every wait for an effect, the timeout of Qt's waits
// (QTest::qWaitFor, QTRY_*_WITH_TIMEOUT) and of ours: what the window manager,
// the X server, another process or a timer of ours does takes its time, and on
// a loaded machine several seconds. A wait ends as soon as its state is there,
// so a generous limit costs only a failing test its time.
constexpr int WaitTimeoutMs = 30000;
} // namespace kt

class TTimer;

namespace kt {

// A marker's outer width at start: the designed 112 pixels, or more where the
// window manager that runs needs more to show its title whole
// (desktop/TitleBars.h).
int markerWidth();
// The region the markers frame at start, from 217, 252 to the bottom-right
// corner of the one at 379, 334.
QRect designedRegion();

// Whether the timer will ever tick again: its interval is set and its clock
// runs. A stopped timer is the proof that no tick comes, without waiting to see.
bool ticking(const TTimer *timer);

// What a modal box showed.
struct Box {
    bool seen = false;
    QString title, text;
    int icon = -1;          // QMessageBox::Icon, -1 for other dialogs
    QStringList buttons;    // button texts
    QRect frame;            // outer bounds on the screen
    QString className;
    xcb_window_t window = 0;
    QList<xcb_window_t> stacking; // the window manager's stacking order as it came up
    // Whether the box lies in front of these windows of ours.
    bool inFrontOf(const QList<QWidget *> &windows) const;
};

// Runs the action and answers the modal boxes it opens, one after another:
// each responder gets the box (and closes it); without responders, or when
// they run out, a box is closed with its first button / rejected.
QList<Box> answerBoxes(const std::function<void()> &action,
                       QList<std::function<void(QWidget *)>> responders = {}, int timeoutMs = WaitTimeoutMs);
Box answerBox(const std::function<void()> &action, std::function<void(QWidget *)> responder = {});
// Closes a QMessageBox with the button of that text.
std::function<void(QWidget *)> clickButton(const QString &text);

// ---- the X server, as another program sees it ----
QString run(const QString &program, const QStringList &args, int timeoutMs = WaitTimeoutMs, int *exitCode = nullptr);
// Makes the picture the root window's background (converted to the screen's
// depth): the server itself repaints what hidden windows uncover, also while
// the test process sleeps in a capture's pause.
void setRootPicture(const QImage &picture);
// Outer bounds of a client window: its position on the root plus the frame
// extents the window manager announced.
QRect xFrame(xcb_window_t client);
// Outer bounds as the screen shows them, whatever any program announces: the
// window that holds the client on the root (a window manager's frame, or the
// client itself), border included.
QRect xOnScreen(xcb_window_t client);
bool xViewable(xcb_window_t client);
// Whether all these windows of ours are mapped on the server. A window shown
// is mapped by the window manager in its own time; hidden before that, it may
// be mapped all the same: tests wait for this before they hide a window again.
bool xViewable(const QList<QWidget *> &windows);
QList<xcb_window_t> xStacking();        // bottom to top
xcb_window_t xActiveWindow();
QList<uint32_t> xCardinals(xcb_window_t w, const char *property, const char *type = "CARDINAL");
// Waits until the window manager has dealt with everything that happened so far
// (it answers a frame-extents question in turn); false when it does not answer.
bool windowManagerSynced(int timeoutMs = WaitTimeoutMs);
// Waits until the window manager has dealt with everything that happened so
// far, and then the program of this window has handled all that came back
// (moves, sizes, frames): the state of both at rest. False when one does not answer.
bool xSettled(xcb_window_t window);
// The same with any window manager, whether or not it answers frame
// questions: it carries out what a window that it does not manage asks, in
// turn. Until the window's bounds come out the same twice, as the program
// and the window manager answer each other.
bool xAtRest(xcb_window_t window);
// Moves a window as another program would (ConfigureWindow on the client;
// a window manager may adjust the request).
void xMove(xcb_window_t client, int x, int y);
// Asks the window manager to restore a maximized window, as its title-bar button does.
void xRestore(xcb_window_t client);
// The process of the running window manager, 0 when it does not say.
qint64 windowManagerPid();
// A window manager runs: the check window that the root names is alive (a
// killed one leaves the root's property behind).
bool windowManagerRunning();
// Window ids of windows with exactly this title; the visible ones are those
// the window manager has taken on, where one runs, and never its frames.
QList<xcb_window_t> xFindWindows(const QString &title, bool onlyVisible = true);
xcb_window_t xWaitWindow(const QString &title, int timeoutMs = WaitTimeoutMs, bool onlyVisible = true);
// A visible window of that title that is none of the given ones: a box that
// carries the title of the window it belongs to is a window of its own.
xcb_window_t xWaitNewWindow(const QString &title, const QList<xcb_window_t> &known, int timeoutMs = WaitTimeoutMs);
// The window that has the X input focus, where typed keys go.
xcb_window_t xFocus();
// Waits until the window is mapped, active and has the input focus, so that
// the next keys reach it; false on timeout.
bool xWaitKeyboard(xcb_window_t window, int timeoutMs = WaitTimeoutMs);
// Override-redirect windows that are mapped now: menus, completions, and
// whatever else sits outside the window manager's care.
QList<xcb_window_t> xPopups();
// The text of the PRIMARY selection: what is selected in a text field.
QString xPrimarySelection();
// Opens a window's menu bar menu with a click at x, y of its client area, waits
// for the menu's popup window, and picks the n-th item (1-based) by keyboard.
bool xPickMenuItem(xcb_window_t window, int x, int y, int item);
// Types text into the focused field of the window, after waiting for the
// window to have the keyboard; then selects the field's text and waits until
// the selection reads back as the text, so that the field holds it. Leaves the
// text selected.
bool xTypeInto(xcb_window_t window, const QString &text);

// The built program, started as a user would; or the program of that file.
class Program {
public:
    Program();
    explicit Program(const QString &file);
    ~Program();
    // env: NAME=value sets, a bare NAME removes; keepErrors collects standard error for errors().
    bool start(const QStringList &env = {}, bool keepErrors = false);
    QString errors();
    bool waitForExit(int timeoutMs = WaitTimeoutMs);
    bool running() const;
    int exitCode() const;
    void kill();
    QProcess &process() { return m_process; }
    static QString path();

private:
    QProcess m_process;
    QString m_errors;
    QString m_file;
};

// A session bus of the test's own, which activates nothing: what runs on it
// the test starts itself. Sets DBUS_SESSION_BUS_ADDRESS for this process. For
// this process's own calls it must exist before the application object (see
// KF_TEST_MAIN_ON_OWN_BUS): Qt connects to the session bus while that is
// built, and keeps the connection it got then.
class SessionBus {
public:
    SessionBus();
    ~SessionBus();
    bool running() const { return !m_address.isEmpty(); }
    QString address() const { return m_address; }

private:
    pid_t m_pid = -1;
    QString m_address;
    QString m_config;
};

// The screenshot portal of a desktop, played by tests/support/fake_portal on
// the session bus: it answers every request with `answer` and, when that is
// 0, a new file in `folder` holding `picture` (always the file `name` there,
// where given). `asks` (allow, deny, ignore) plays a desktop that asks the
// user, see fake_portal.cpp.
class FakePortal {
public:
    struct Options {
        uint answer = 0;
        QString picture, folder, log;
        bool silent = false;
        QString name, asks;
    };
    explicit FakePortal(const Options &options, const QStringList &env = {});
    ~FakePortal();
    bool running() const;
    // One line per request: "<parent window> <file handed out or -> <asked or ->".
    QStringList requests() const;

private:
    QProcess m_process;
    QString m_log;
};

// xdg-desktop-portal's permission store on the session bus, keeping its
// tables in a folder of its own: what a desktop has stored about screenshots.
class PermissionStore {
public:
    PermissionStore();
    ~PermissionStore();
    bool running() const { return m_running; }
    // The answer stored for screenshots by programs outside a sandbox: "yes",
    // "no", "ask", or empty for none.
    QString screenshots() const;
    void setScreenshots(const QString &answer) const;

private:
    QProcess m_process;
    QString m_data;
    bool m_running = false;
};

// Sends the window's program a ping (_NET_WM_PING) and waits for the answer:
// true once the program has handled every X event sent to it before.
bool xPing(xcb_window_t client, int timeoutMs = WaitTimeoutMs);
// The clipboard as xclip reads and writes it on this X server.
QByteArray clipboard(const QString &target);
void putText(const QString &text);

// Under sway: a window's outer bounds as sway shows it, title bar and border
// included; null when sway shows no window of that title.
QRect swayOuter(const QString &title);

// ---- any window manager, as the screen shows it ----
// A client window's outer bounds as drawn on the screen: the client plus the
// frame extents the window manager announced, or, where it announces none
// (i3), the window it framed the client in.
QRect xOuter(xcb_window_t client);
// The window the window manager framed the client in, on the screen: it takes
// clicks also where it shows nothing (an invisible border to resize by).
QRect xFrameWindow(xcb_window_t client);
// Whether the window manager announced a frame for the client, and which.
QList<uint32_t> xFrameExtents(xcb_window_t client);
// The client area on the screen, and whether anything of the window shows.
QRect xClient(xcb_window_t client);
// What the X server shows in that rectangle of the root window (24 or 32
// bits deep): the screen as a program that grabs it sees it, composited.
QImage xGrabRoot(const QRect &rect);
QSize xScreenSize();
// The running window manager's name as it announces it; empty when none does.
QString windowManagerName();
// Whether a compositing manager draws the screen: then it paints its own
// background, and not the root window's.
bool compositing();
xcb_window_t xRootWindow();
xcb_atom_t xAtom(const char *name);
// Picks the n-th item (1-based) of a menu bar menu by a click at x, y of the
// window's client area and keys, whether or not the window has the keyboard:
// the open menu takes the keys.
bool xClickMenuItem(xcb_window_t window, int x, int y, int item);

// The control window's buttons that the user cannot wholly see: reaching out
// of its client area or off the screen, or lying under a marker in front of
// it. Empty when all four show whole.
QStringList controlButtonFaults(xcb_window_t control, const QList<xcb_window_t> &markers);
// The buttons of the control window that a marker in front of it covers with
// the part of its frame that shows nothing and takes clicks (an invisible
// border to resize by): empty when there are none.
QStringList buttonsUnderInvisibleBorders(xcb_window_t control, const QList<xcb_window_t> &markers);
QString rectText(const QRect &r);

// The title bar that the window manager draws above a client window: the
// part of its outer bounds above the client area.
QRect xTitleBar(xcb_window_t client);
// What a picture of one line of text reads, by OCR (tesseract, German), its
// blanks squeezed: each of the ways it has to bring the text out gives a
// reading of its own, separated by " / "; empty when none reads anything.
QString readLine(const QImage &picture);
// What the title bar of a window shows, read from the screen.
QString xTitleShown(xcb_window_t client);
// Whether text read by OCR holds the title whole: each of its words, with
// its first and last letters and as many letters between as it has. A letter
// between them may be misread (Verqrößern), one may follow its last one
// (Verkleinernn), and dots and capitals come from the OCR at times
// (kachelfäng, k.acheltang, Kachelfang); a title cut short, or cut in its
// middle, does not pass.
bool readsWhole(const QString &shown, const QString &title);

// The texts on our windows' controls, as the built program reports them with
// KACHELFANG_TEST_LABELS naming the file (src/platform/forms/TestHooks.h).
struct Label {
    QString window, kind, text;
    int width = 0, room = 0;
};
QList<Label> labelsReported(const QString &file);
// Those of the labels that do not fit their room, each as "window: kind
// "text" w px in r px".
QStringList labelsCut(const QList<Label> &labels);

// Follows windows' outer bounds (as xOuter reads them) through the server's
// events from its start on, and keeps them as they were at the moment each
// window was unmapped: the last the screen showed of it, whatever moved it
// after it was looked at, and whatever the window manager does once it has
// let go of it.
class FramesWatch {
public:
    explicit FramesWatch(const QList<xcb_window_t> &clients);
    ~FramesWatch();
    FramesWatch(const FramesWatch &) = delete;
    FramesWatch &operator=(const FramesWatch &) = delete;
    // The bounds the client had as it was unmapped; null while it has not
    // been since the watch began. Takes the events that have come so far.
    QRect whenHidden(xcb_window_t client);
    // Waits until all of them have been unmapped; false on timeout.
    bool waitHidden(int timeoutMs = WaitTimeoutMs);

private:
    struct Node {
        xcb_window_t parent = 0;
        QRect geometry; // in the parent, border excluded
        int border = 0;
    };
    void follow(xcb_window_t window); // learns it and its ancestors, listening to them
    void take(const xcb_generic_event_t *event);
    void takeEvents();
    QRect outer(xcb_window_t client) const;

    xcb_connection_t *m_c = nullptr;
    xcb_window_t m_root = 0;
    QList<xcb_window_t> m_clients;
    QHash<xcb_window_t, Node> m_nodes;
    QHash<xcb_window_t, QList<uint32_t>> m_extents;
    QHash<xcb_window_t, QRect> m_hidden;
};

// Asks the window manager to close a window, as its close button does.
void xRequestClose(xcb_window_t client);
// Sends keys to the focused window, as a user would type them.
void xKey(const QString &keys);
// Releases every key that the tests press, should one have stayed down (a
// key sent to a window that closed on it): auto-repeat would go on typing it
// into what comes next.
void xReleaseKeys();
// Waits until the window manager has maximized the window, where it
// maximizes at all, and the window's program has handled all that came with
// it: a click on the way lands elsewhere.
bool xMaximizedAtRest(xcb_window_t window);
// Clicks at a point of a client window (client coordinates).
void xClick(xcb_window_t window, int x, int y);
// Where the X server has its pointer, in root coordinates. Under XWayland
// that is where the compositor last showed it over an X window.
QPoint xPointer();
// Whether another client holds the pointer grabbed: then clicks go to it.
bool xPointerGrabbed();
// The same, the pointer moved there first and the click once it is there.
void xPointAndClick(xcb_window_t window, int x, int y);

} // namespace kt
