// The built program on a palette display (8 bits per pixel), where Qt cannot
// paint a single window: it must say so and end, never show blank windows that
// crash on the first dialog.
#include "desktop/Desktop.h"
#include "TestSupport.h"

class TestBlackboxDepth8 : public QObject {
    Q_OBJECT
private slots:
    void refusesTheDisplayAndEnds();
};

void TestBlackboxDepth8::refusesTheDisplayAndEnds()
{
    kt::Program program;
    QVERIFY(program.start({}, true));
    QVERIFY2(program.waitForExit(), "still running on a display it cannot paint on");
    QCOMPARE(program.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 1);
    QVERIFY2(program.errors().contains(desktop::UnsupportedDepth.arg(8)), qPrintable(program.errors()));
    QVERIFY(kt::xFindWindows(QStringLiteral("Screenshot"), false).isEmpty());
    QVERIFY(kt::xFindWindows(QStringLiteral("Links oben"), false).isEmpty());
}

KF_TEST_MAIN(TestBlackboxDepth8)
#include "tst_blackbox_depth8.moc"
