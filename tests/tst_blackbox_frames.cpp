// The built program under a window manager that answers late: the windows
// still end up at their designed outer bounds, and the program knows them.
#include "TestSupport.h"

#include <csignal>
#include <sys/types.h>

namespace {

// Holds the window manager stopped until it goes out of scope.
class StoppedWindowManager {
public:
    explicit StoppedWindowManager(qint64 pid) : m_pid(pid) { ::kill(pid_t(pid), SIGSTOP); }
    ~StoppedWindowManager() { resume(); }
    void resume()
    {
        if (m_pid)
            ::kill(pid_t(m_pid), SIGCONT);
        m_pid = 0;
    }

private:
    qint64 m_pid;
};

} // namespace

class TestBlackboxFrames : public QObject {
    Q_OBJECT
private slots:
    void boundsWhenWindowManagerAnswersLate();
};

void TestBlackboxFrames::boundsWhenWindowManagerAnswersLate()
{
    const qint64 wm = kt::windowManagerPid();
    QVERIFY2(wm > 0, "openbox announces its process");
    kt::Program program;
    {
        StoppedWindowManager stopped(wm);
        QVERIFY(program.start());
        // The control window is created last, after the program has given up
        // waiting for the frame; nothing is mapped while the window manager sleeps.
        QVERIFY(kt::xWaitWindow(QStringLiteral("Screenshot"), kt::WaitTimeoutMs, false));
        QVERIFY(kt::xFindWindows(QStringLiteral("Links oben")).isEmpty());
    }
    const xcb_window_t control = kt::xWaitWindow(QStringLiteral("Screenshot"));
    const xcb_window_t topLeft = kt::xWaitWindow(QStringLiteral("Links oben"));
    const xcb_window_t bottomRight = kt::xWaitWindow(QStringLiteral("rechts unten"));
    QVERIFY(control && topLeft && bottomRight);
    KT_WAIT_COMPARE(kt::xFrame(control), QRect(314, 279, 211, 57));
    KT_WAIT_COMPARE(kt::xFrame(topLeft), QRect(217, 252, 112, 27));
    KT_WAIT_COMPARE(kt::xFrame(bottomRight), QRect(379, 334, 112, 27));

    // "Markierungen" moves the markers from where the program knows them.
    KT_WAIT_COMPARE(kt::xActiveWindow(), control);
    kt::xClick(control, 10, 10);
    const xcb_window_t box = kt::xWaitWindow(QStringLiteral("kachelfang"));
    QVERIFY2(box, "the placement message");
    // in front of the three stay-on-top windows
    const auto inFront = [&] {
        const QList<xcb_window_t> stack = kt::xStacking();
        return stack.indexOf(box) > stack.indexOf(control) && stack.indexOf(box) > stack.indexOf(topLeft)
               && stack.indexOf(box) > stack.indexOf(bottomRight);
    };
    KT_WAIT_VERIFY(inFront());
    KT_WAIT_COMPARE(kt::xFrame(topLeft).topLeft(), QPoint(167, 202));
    KT_WAIT_COMPARE(kt::xFrame(bottomRight).topLeft(), QPoint(429, 384));
    kt::xKey(QStringLiteral("Return"));
    KT_WAIT_VERIFY(kt::xFindWindows(QStringLiteral("kachelfang")).isEmpty());

    // The preview, hidden all along, learnt the frame too: restored from
    // maximized it takes its designed bounds.
    kt::xClick(control, 100, 12); // "Vorschau"
    const xcb_window_t preview = kt::xWaitWindow(QStringLiteral("Vorschau"));
    QVERIFY(preview);
    KT_WAIT_VERIFY(kt::xFrame(preview).width() > 544);
    kt::xRestore(preview);
    KT_WAIT_COMPARE(kt::xFrame(preview), QRect(148, 171, 544, 374));
    QVERIFY(program.running());
}

KF_TEST_MAIN(TestBlackboxFrames)
#include "tst_blackbox_frames.moc"
