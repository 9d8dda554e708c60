/*
 * Acts as a user would, by running xdotool for keys and pointer and xclip for the selections, and
 * reads the effects back through the same tools and the X server helpers. Where input depends on a
 * state, that state is awaited first: the keyboard before typing, the pointer's place before a
 * careful click, a new popup before the keys that pick from it. The bool functions poll for the
 * effect and give false once the limit has passed. The plain key and click functions return
 * nothing, so their callers have to look for the effect themselves.
 */
#include "UserInput.h"
#include "Processes.h"
#include "XServer.h"

#include <QProcess>
#include <QTest>

namespace kt {

QString xPrimarySelection()
{
    QProcess p;
    p.start(QStringLiteral("xclip"), {"-selection", "primary", "-o"});
    if (!p.waitForFinished(WaitTimeoutMs)) {
        p.kill();
        p.waitForFinished(WaitTimeoutMs);
    }
    // A nonzero exit code gives an empty string, so a selection that could not be read looks the
    // same as an empty one.
    return p.exitCode() == 0 ? QString::fromUtf8(p.readAllStandardOutput()) : QString();
}

bool xPickMenuItem(xcb_window_t window, int x, int y, int item)
{
    return xWaitKeyboard(window) && xClickMenuItem(window, x, y, item);
}

bool xClickMenuItem(xcb_window_t window, int x, int y, int item)
{
    // The popups open before the click are remembered, so that only one which appears after it
    // counts as the menu.
    const QList<xcb_window_t> before = xPopups();
    xPointAndClick(window, x, y);
    xcb_window_t menu = 0;
    if (!QTest::qWaitFor([&] {
            for (xcb_window_t w : xPopups())
                if (!before.contains(w))
                    menu = w;
            return menu != 0;
        }, WaitTimeoutMs)) {
        qWarning("no menu opened on a click at %d,%d of window 0x%x (active window 0x%x, input focus 0x%x%s)", x, y,
                 window, xActiveWindow(), xFocus(), xPointerGrabbed() ? ", another client holds the pointer" : "");
        if (!qEnvironmentVariableIsEmpty("KF_KEEP")) {
            qWarning("%s", qPrintable(run(QStringLiteral("xdotool"), {"getmouselocation"})));
            xGrabRoot(QRect(QPoint(0, 0), xScreenSize())).save(QStringLiteral("/tmp/kf-nomenu.png"));
        }
        return false;
    }
    // Item 3 sends Down three times and then Return, which counts from a menu that opens with no
    // item highlighted.
    for (int i = 0; i < item; ++i)
        xKey(QStringLiteral("Down"));
    xKey(QStringLiteral("Return"));
    // the item runs once its menu has closed
    return QTest::qWaitFor([&] { return !xViewable(menu); }, WaitTimeoutMs);
}

bool xTypeInto(xcb_window_t window, const QString &text)
{
    if (!xWaitKeyboard(window))
        return false;
    run(QStringLiteral("xdotool"), {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), text});
    // Selecting the field's text hands it to the PRIMARY selection: the text
    // that the field really holds, read back from outside.
    xKey(QStringLiteral("shift+Home"));
    // shift+Home selects back to the start of the line, so the field has to be empty beforehand:
    // "cd" typed after "ab" reads back as "abcd" and the wait runs out.
    return QTest::qWaitFor([&] { return xPrimarySelection() == text; }, WaitTimeoutMs);
}

QByteArray clipboard(const QString &target)
{
    QProcess p;
    p.start(QStringLiteral("xclip"), {"-selection", "clipboard", "-t", target, "-o"});
    p.waitForFinished(WaitTimeoutMs);
    return p.exitCode() == 0 ? p.readAllStandardOutput() : QByteArray();
}

void putText(const QString &text)
{
    QProcess p;
    p.start(QStringLiteral("xclip"), {"-selection", "clipboard", "-i"});
    p.write(text.toUtf8());
    // xclip reads up to the end of its input before it takes the clipboard. It then serves the
    // text from a background process, so the one started here can finish.
    p.closeWriteChannel();
    p.waitForFinished(WaitTimeoutMs);
}

bool clearPicture()
{
    putText(QStringLiteral("vorher"));
    // TARGETS asks the clipboard's owner for the formats it offers, not for the content itself.
    return QTest::qWaitFor([] { return !clipboard(QStringLiteral("TARGETS")).contains("image/png"); },
                           WaitTimeoutMs);
}

void xKey(const QString &keys)
{
    // Modifiers held down at the moment are lifted for these keys, so that they do not turn them
    // into other shortcuts.
    run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("--clearmodifiers"), keys});
}

void xReleaseKeys()
{
    run(QStringLiteral("xdotool"), {QStringLiteral("keyup"), QStringLiteral("Return"), QStringLiteral("Escape"),
                                    QStringLiteral("Tab"), QStringLiteral("space"), QStringLiteral("Down"),
                                    QStringLiteral("shift"), QStringLiteral("Home")});
}

void xPointAndClick(xcb_window_t window, int x, int y)
{
    // The pointer first, and the click once the server has it over the
    // window: a press that comes with the move may reach the window manager
    // before it has seen the pointer enter.
    run(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(window),
                                    QString::number(x), QString::number(y)});
    // The pointer is reported in root coordinates: with the client area at 100,200, the point
    // 10,20 is awaited at 110,220.
    const QPoint target = xClient(window).topLeft() + QPoint(x, y);
    (void)QTest::qWaitFor([&] { return xPointer() == target; }, 5000);
    // The click goes out even when the pointer was not seen at the target within the five seconds.
    run(QStringLiteral("xdotool"), {QStringLiteral("click"), QStringLiteral("1")});
}

void xClick(xcb_window_t window, int x, int y)
{
    run(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(window),
                                    QString::number(x), QString::number(y), QStringLiteral("click"), QStringLiteral("1")});
}

} // namespace kt
