// The built program's command line: help and version on standard output
// without any display, a German error and exit code 2 for what it does not know.
#include "TestSupport.h"

#include <QRegularExpression>

namespace {

struct Outcome {
    bool finished = false;
    int exitCode = -1;
    QString out, err;
};

// Blocks until the program ends or the time limit passes. With withDisplay true the child simply
// inherits the test's own environment, so a display must already be set there.
Outcome runProgram(const QStringList &args, bool withDisplay)
{
    QProcess p;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    // Both variables must go, or Qt could still reach a display through the other one. Only the
    // child's copy of the environment changes.
    if (!withDisplay) {
        e.remove(QStringLiteral("DISPLAY"));
        e.remove(QStringLiteral("WAYLAND_DISPLAY"));
    }
    p.setProcessEnvironment(e);
    p.start(kt::Program::path(), args);
    Outcome o;
    o.finished = p.waitForFinished(kt::WaitTimeoutMs);
    // The second wait lets the killed process end before its status and output are read; finished
    // keeps the false from the first wait.
    if (!o.finished) {
        p.kill();
        p.waitForFinished();
    }
    // exitCode() means something only after a normal exit. A killed or crashed run gives -1, which
    // matches no row, since they expect 0 or 2.
    o.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    o.out = QString::fromUtf8(p.readAllStandardOutput());
    o.err = QString::fromUtf8(p.readAllStandardError());
    return o;
}

} // namespace

class TestCommandLine : public QObject {
    Q_OBJECT
private slots:
    void answers_data();
    void answers();
    void sessionOfADesktopStarts();
};

void TestCommandLine::answers_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("withDisplay");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out"); // a pattern for standard output
    QTest::addColumn<QString>("err"); // a pattern for standard error

    // The pattern has no closing $, so further text may follow the --version line. Its .* spans
    // several lines only because answers() lets the dot match newlines.
    const QString help = QStringLiteral("^Aufruf: kachelfang \\[Option\\]\n.*\n  -h, --help     Diese Hilfe zeigen und beenden\\.\n"
                                        "  -v, --version  Die Version zeigen und beenden\\.\n");
    const QString version = QStringLiteral("^Kachelfang \\d+\\.\\d+\\.\\d+\n$");
    // Appended to a row's error pattern: + binds tighter than <<, so both strings form one pattern
    // before the row takes it.
    const QString hint = QStringLiteral("\nEine Übersicht gibt \"kachelfang --help\"\\.\n$");
    QTest::newRow("--help, no X server") << QStringList{"--help"} << false << 0 << help << "^$";
    QTest::newRow("-h, no X server") << QStringList{"-h"} << false << 0 << help << "^$";
    QTest::newRow("--help, on a display") << QStringList{"--help"} << true << 0 << help << "^$";
    QTest::newRow("--version, no X server") << QStringList{"--version"} << false << 0 << version << "^$";
    QTest::newRow("-v, on a display") << QStringList{"-v"} << true << 0 << version << "^$";
    QTest::newRow("unknown long option") << QStringList{"--farbe"} << false << 2 << "^$"
                                         << "^kachelfang: Unbekannte Option \"--farbe\"\\." + hint;
    QTest::newRow("unknown short option, on a display") << QStringList{"-x"} << true << 2 << "^$"
                                                        << "^kachelfang: Unbekannte Option \"-x\"\\." + hint;
    // The unknown option wins over --help: exit code 2 and no help text on standard output.
    QTest::newRow("unknown option beside --help") << QStringList{"--help", "--farbe"} << false << 2 << "^$"
                                                  << "Unbekannte Option \"--farbe\"";
    QTest::newRow("a value where none belongs") << QStringList{"--version=2"} << false << 2 << "^$"
                                                << "^kachelfang: Ungültiger Aufruf \"--version=2\"\\." + hint;
    QTest::newRow("a file name") << QStringList{"bild.bmp"} << false << 2 << "^$"
                                 << "^kachelfang: Unerwartetes Argument \"bild.bmp\"\\." + hint;
}

void TestCommandLine::answers()
{
    QFETCH(QStringList, args);
    QFETCH(bool, withDisplay);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);
    const Outcome o = runProgram(args, withDisplay);
    // Checked first, because a run that was killed would otherwise show up only as a wrong exit
    // code of -1.
    QVERIFY2(o.finished, "the program started instead of answering");
    QCOMPARE(o.exitCode, exitCode);
    // Without the multiline option ^ stands for the start of the whole output, not of each line.
    const auto dotAll = QRegularExpression::DotMatchesEverythingOption;
    QVERIFY2(QRegularExpression(out, dotAll).match(o.out).hasMatch(), qPrintable(o.out));
    QVERIFY2(QRegularExpression(err, dotAll).match(o.err).hasMatch(), qPrintable(o.err));
}

// A session manager restores the program with Qt's -session option: it starts as usual.
void TestCommandLine::sessionOfADesktopStarts()
{
    // runProgram() waits for the end, but here the program has to keep running. If a check below
    // fails and returns early, the destructor of p kills it.
    QProcess p;
    p.start(kt::Program::path(), {QStringLiteral("-session"), QStringLiteral("10abcdef_1")});
    QVERIFY(p.waitForStarted());
    QVERIFY(kt::xWaitWindow(QStringLiteral("Screenshot")));
    // Asked after the window has appeared, so a program that shows it and then quits can be
    // caught.
    QCOMPARE(p.state(), QProcess::Running);
    p.kill();
    p.waitForFinished();
}

KF_TEST_MAIN(TestCommandLine)
#include "tst_commandline.moc"
