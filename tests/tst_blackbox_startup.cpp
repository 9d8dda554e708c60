// The built program, started and closed from outside as a user would.
#include "TestSupport.h"

// Drives the built program from outside: each test starts its own kt::Program, finds the windows
// by title, sends close requests or keys, and checks bounds, focus, stacking and exit. The tests
// share no state, so they can run in any order. Qt Test runs a test once for each row of the
// function with its name plus "_data". The effects arrive asynchronously, so most checks poll for
// up to WaitTimeoutMs.
class TestBlackboxStartup : public QObject {
    Q_OBJECT
private slots:
    void windowsAsAnotherProgramSeesThem_data();
    void windowsAsAnotherProgramSeesThem();
    void closingControlWindowEndsProgram_data();
    void closingControlWindowEndsProgram();
    void keysReachTheFocusedButton();
};

void TestBlackboxStartup::windowsAsAnotherProgramSeesThem_data()
{
    QTest::addColumn<QStringList>("env");
    QTest::newRow("plain") << QStringList();
    // The desktop's scale setting must not change a single coordinate.
    QTest::newRow("scale factor 2") << QStringList{"QT_SCALE_FACTOR=2", "QT_SCREEN_SCALE_FACTORS=2", "QT_FONT_DPI=192"};
}

// Both rows are held to the same rectangles, so any scaling of position or size fails the second
// one.
void TestBlackboxStartup::windowsAsAnotherProgramSeesThem()
{
    QFETCH(QStringList, env);
    kt::Program program;
    QVERIFY(program.start(env));
    const xcb_window_t control = kt::xWaitWindow(QStringLiteral("Screenshot"));
    const xcb_window_t topLeft = kt::xWaitWindow(QStringLiteral("Links oben"));
    const xcb_window_t bottomRight = kt::xWaitWindow(QStringLiteral("rechts unten"));
    QVERIFY(control && topLeft && bottomRight);
    QVERIFY(kt::xFindWindows(QStringLiteral("Vorschau")).isEmpty());
    // QRect takes x, y, width and height: the control window covers rows 279 to 335. The top-left
    // marker ends at row 278, just above it, while the bottom-right one starts at 334 and overlaps
    // it by two rows.
    QTRY_COMPARE_WITH_TIMEOUT(kt::xFrame(control), QRect(314, 279, 211, 57), kt::WaitTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(kt::xFrame(topLeft), QRect(217, 252, kt::markerWidth(), 27), kt::WaitTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(kt::xFrame(bottomRight), QRect(379, 334, kt::markerWidth(), 27), kt::WaitTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(kt::xActiveWindow(), control, kt::WaitTimeoutMs);
    // Read once, without polling, so the wait for the active window has to come first. The list
    // runs from bottom to top: a higher index lies further in front.
    const QList<xcb_window_t> stack = kt::xStacking();
    QVERIFY(stack.indexOf(control) > stack.indexOf(bottomRight));
    QVERIFY(stack.indexOf(bottomRight) > stack.indexOf(topLeft));
    program.kill();
}

void TestBlackboxStartup::closingControlWindowEndsProgram_data()
{
    // "close" selects the branch in the test; any other value is passed to xKey as the key to
    // press.
    QTest::addColumn<QString>("how");
    QTest::newRow("window manager's close") << "close";
    QTest::newRow("Alt+F4") << "alt+F4";
}

void TestBlackboxStartup::closingControlWindowEndsProgram()
{
    QFETCH(QString, how);
    kt::Program program;
    QVERIFY(program.start());
    const xcb_window_t control = kt::xWaitWindow(QStringLiteral("Screenshot"));
    const xcb_window_t topLeft = kt::xWaitWindow(QStringLiteral("Links oben"));
    QVERIFY(control && topLeft);
    // Closing a marker only hides it.
    kt::xRequestClose(topLeft);
    QTRY_VERIFY_WITH_TIMEOUT(!kt::xViewable(topLeft), kt::WaitTimeoutMs);
    // The program has handled the close and goes on answering.
    QVERIFY(kt::xPing(control));
    QVERIFY(program.running());
    // Closing the control window ends the program at once, markers still showing.
    QVERIFY(kt::xViewable(kt::xWaitWindow(QStringLiteral("rechts unten"))));
    if (how == QLatin1String("close")) {
        kt::xRequestClose(control);
    } else {
        // xKey names no window, so the control window must have the keyboard before the key is
        // sent.
        QVERIFY(kt::xWaitKeyboard(control));
        kt::xKey(how);
    }
    QVERIFY(program.waitForExit());
    QCOMPARE(program.exitCode(), 0);
    // The server may drop the windows slightly after the process has ended, hence the polling.
    QTRY_VERIFY_WITH_TIMEOUT(kt::xFindWindows(QStringLiteral("rechts unten")).isEmpty(), kt::WaitTimeoutMs);
}

void TestBlackboxStartup::keysReachTheFocusedButton()
{
    // Tab twice from "Vorschau" reaches "?"; Enter there opens the help box.
    kt::Program program;
    QVERIFY(program.start());
    const xcb_window_t control = kt::xWaitWindow(QStringLiteral("Screenshot"));
    QVERIFY(kt::xWaitKeyboard(control));
    kt::xKey(QStringLiteral("Tab"));
    kt::xKey(QStringLiteral("Tab"));
    kt::xKey(QStringLiteral("Return"));
    const xcb_window_t help = kt::xWaitWindow(QStringLiteral("kachelfang"));
    QVERIFY2(help, "the help box, captioned with the program's title");
    // Sent too early, Return could still reach the "?" button instead of the box.
    QVERIFY(kt::xWaitKeyboard(help));
    kt::xKey(QStringLiteral("Return"));
    QTRY_VERIFY_WITH_TIMEOUT(kt::xFindWindows(QStringLiteral("kachelfang")).isEmpty(), kt::WaitTimeoutMs);
    QVERIFY(kt::xPing(control));
    QVERIFY(program.running());
}

KF_TEST_MAIN(TestBlackboxStartup)
#include "tst_blackbox_startup.moc"
