// The countdown: the timer's rules, "Timer" and its raise, and the ticks down to
// the capture, also while message boxes are open.
#include "Startup.h"
#include "TestSupport.h"

#include <QElapsedTimer>
#include <QMessageBox>
#include <QSignalSpy>

namespace {

const QString countdownText = QStringLiteral(
    "In 10 Sekunten (bei einem weiteren Klick in 20 Sekunten etc.) wird der Kachelfang aufgenommen. Sie haben "
    "jetzt noch die Möglichkeit, Menüs aufzuklappen, Fenster sichtbar zu machen u.s.w., so dass auch dies aufs "
    "Bild kommt.\r\r(Das Problem, dass Fenster verschwinden, wenn Sie dieses Programm aktivieren, ist damit "
    "gelöst.)\r\rZurücksetzten des Timers: Klick auf \"?\"!");

QString caption()
{
    return Form1->BTimer->Caption();
}

bool threeWindowsVisible()
{
    return Form1->isVisible() && Form2->isVisible() && Form3->isVisible();
}

bool threeWindowsHidden()
{
    return !Form1->isVisible() && !Form2->isVisible() && !Form3->isVisible();
}

bool captured()
{
    return Form4->isVisible() && Form4->Image1->HasPicture();
}

// Clicks "Timer" and keeps its message open until the condition holds.
kt::Box clickTimerHolding(const std::function<bool()> &until, int timeoutMs = 20000)
{
    return kt::answerBox([] { Form1->BTimer->click(); }, [=](QWidget *box) {
        QVERIFY(kt::waitFor(until, timeoutMs));
        kt::clickButton(QStringLiteral("OK"))(box);
    });
}

} // namespace

class TestCountdown : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void timerRules();
    void raise_data();
    void raise();
    void firstClickFromIdle();
    void timelineTickByTick();
    void tickThatFindsTimer();
    void raiseAppliesWhenMessageCloses();
    void messageHeldPastTheEnd();
    void helpCancelsCountdown();
    void vorschauCapturesOnce();
    void fullCountdownInRealTime();
};

void TestCountdown::initTestCase()
{
    CreateForms();
    Application->ShowMainForm();
    QVERIFY(QTest::qWaitForWindowActive(Form1));
}

void TestCountdown::init()
{
    Form1->FormCreate(nullptr);
    Form4->Zurck1Click(nullptr);
    Form4->Image1->setPicture(TBitmap()); // the picture of an earlier test is no capture of this one
    QTRY_VERIFY(threeWindowsVisible() && !Form4->isVisible());
}

void TestCountdown::timerRules()
{
    TTimer timer;
    QSignalSpy ticks(&timer, &TTimer::Timer);
    QCOMPARE(timer.Interval(), 1000u);
    timer.setInterval(0); // stopped, though enabled
    QVERIFY(timer.Enabled());
    QTest::qWait(1300);
    QCOMPARE(ticks.count(), 0);

    // A different value restarts the period: the first tick a full interval later.
    QElapsedTimer clock;
    timer.setInterval(1000);
    QTest::qWait(600);
    clock.start();
    timer.setInterval(700);
    QVERIFY(ticks.wait(3000));
    QVERIFY2(clock.elapsed() >= 650, qPrintable(QString::number(clock.elapsed())));

    // The same value keeps the phase: the next tick comes one period after the last.
    ticks.clear();
    clock.start();
    timer.setInterval(1000);
    QVERIFY(ticks.wait(3000));
    clock.start();
    QTest::qWait(600);
    timer.setInterval(1000);
    QVERIFY(ticks.wait(3000));
    QVERIFY2(clock.elapsed() < 1500, qPrintable(QString::number(clock.elapsed())));
    timer.setInterval(0);
}

void TestCountdown::raise_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    QTest::newRow("idle starts at 10") << "Timer" << "10";
    QTest::newRow("0") << "0" << "10";
    QTest::newRow("1") << "1" << "20";
    QTest::newRow("9") << "9" << "20";
    QTest::newRow("10") << "10" << "20";
    QTest::newRow("11") << "11" << "30";
    QTest::newRow("20") << "20" << "30";
    QTest::newRow("25") << "25" << "40";
    QTest::newRow("30") << "30" << "40";
}

void TestCountdown::raise()
{
    QFETCH(QString, before);
    QFETCH(QString, after);
    Form1->BTimer->setCaption(before);
    const kt::Box box = kt::answerBox([] { QTest::mouseClick(Form1->BTimer, Qt::LeftButton); });
    QCOMPARE(box.text, countdownText);
    QCOMPARE(box.icon, int(QMessageBox::NoIcon));
    QCOMPARE(box.buttons, QStringList{QStringLiteral("OK")});
    QCOMPARE(caption(), after);
    QCOMPARE(Form1->Timer1->Interval(), 1000u);
}

void TestCountdown::firstClickFromIdle()
{
    QSignalSpy ticks(Form1->Timer1, &TTimer::Timer);
    QString captionUnderMessage;
    const kt::Box box = kt::answerBox([] { QTest::mouseClick(Form1->BTimer, Qt::LeftButton); }, [&](QWidget *w) {
        QTest::qWait(1300); // the timer is still stopped
        captionUnderMessage = caption();
        kt::clickButton(QStringLiteral("OK"))(w);
    });
    QVERIFY(box.seen);
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(ticks.count(), 0);
    QCOMPARE(captionUnderMessage, QStringLiteral("Timer"));
    QCOMPARE(caption(), QStringLiteral("10"));
    QVERIFY(ticks.wait(3000));
    QVERIFY2(clock.elapsed() >= 900, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(caption(), QStringLiteral("9"));
}

void TestCountdown::timelineTickByTick()
{
    // Ticks driven by hand; the real timer stays stopped.
    Form1->BTimer->setCaption(QStringLiteral("10"));
    const QStringList written{"9", "8", "7", "6", "5", "4", "3", "2", "1", "0"};
    for (int tick = 1; tick <= 10; ++tick) {
        Form1->Timer1Timer(nullptr);
        QCOMPARE(caption(), written[tick - 1]);
        QCOMPARE(threeWindowsHidden(), tick >= 3); // the tick that reads 8 hides them
        QVERIFY(!Form4->isVisible());
    }
    Form1->Timer1Timer(nullptr); // reads 0: reset, then the capture
    QCOMPARE(caption(), QStringLiteral("Timer"));
    QCOMPARE(Form1->Timer1->Interval(), 0u);
    QVERIFY(captured());
    QVERIFY(threeWindowsHidden());
}

void TestCountdown::tickThatFindsTimer()
{
    Form1->Timer1Timer(nullptr);
    QCOMPARE(caption(), QStringLiteral("10"));
    QVERIFY(threeWindowsVisible());
    QVERIFY(!Form4->isVisible());
}

void TestCountdown::raiseAppliesWhenMessageCloses()
{
    Form1->BTimer->setCaption(QStringLiteral("10"));
    Form1->Timer1->setInterval(1000);
    bool hiddenUnderMessage = false;
    kt::answerBox([] { Form1->BTimer->click(); }, [&](QWidget *box) {
        QVERIFY(kt::waitFor([] { return caption() == QLatin1String("5"); }, 10000));
        hiddenUnderMessage = threeWindowsHidden();
        kt::clickButton(QStringLiteral("OK"))(box);
    });
    QVERIFY(hiddenUnderMessage);
    QCOMPARE(caption(), QStringLiteral("20"));
    QCOMPARE(Form1->Timer1->Interval(), 1000u);
}

void TestCountdown::messageHeldPastTheEnd()
{
    Form1->BTimer->setCaption(QStringLiteral("2"));
    Form1->Timer1->setInterval(1000);
    QSignalSpy ticks(Form1->Timer1, &TTimer::Timer);
    clickTimerHolding(captured);
    // The capture ran under the open message; closing it starts afresh at 10.
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(caption(), QStringLiteral("10"));
    QCOMPARE(Form1->Timer1->Interval(), 1000u);
    QVERIFY(threeWindowsHidden());
    ticks.clear();
    QVERIFY(ticks.wait(3000));
    QVERIFY2(clock.elapsed() >= 900, "a fresh period");
    QCOMPARE(caption(), QStringLiteral("9"));
}

void TestCountdown::helpCancelsCountdown()
{
    Form1->BTimer->setCaption(QStringLiteral("9"));
    Form1->Timer1->setInterval(1000);
    QSignalSpy ticks(Form1->Timer1, &TTimer::Timer);
    kt::answerBox([] { QTest::mouseClick(Form1->Button4, Qt::LeftButton); });
    QCOMPARE(caption(), QStringLiteral("Timer"));
    QTest::qWait(1500);
    QCOMPARE(ticks.count(), 0);
    QVERIFY(!Form4->isVisible());
}

void TestCountdown::vorschauCapturesOnce()
{
    Form1->BTimer->setCaption(QStringLiteral("9"));
    Form1->Timer1->setInterval(1000);
    QSignalSpy ticks(Form1->Timer1, &TTimer::Timer);
    int shows = 0;
    struct CountShows : QObject {
        int *n;
        bool eventFilter(QObject *, QEvent *e) override
        {
            if (e->type() == QEvent::Show)
                ++*n;
            return false;
        }
    } counter;
    counter.n = &shows;
    Form4->installEventFilter(&counter);
    QTest::mouseClick(Form1->Bvorschau, Qt::LeftButton);
    QVERIFY(captured());
    QCOMPARE(caption(), QStringLiteral("Timer"));
    QTest::qWait(2500);
    QCOMPARE(ticks.count(), 0);
    QCOMPARE(shows, 1);
    Form4->removeEventFilter(&counter);
}

void TestCountdown::fullCountdownInRealTime()
{
    QSignalSpy ticks(Form1->Timer1, &TTimer::Timer);
    int ticksWhenHidden = -1, ticksWhenCaptured = -1;
    connect(Form1->Timer1, &TTimer::Timer, this, [&] {
        // runs after the tick's handler, which was connected first
        if (ticksWhenHidden < 0 && threeWindowsHidden())
            ticksWhenHidden = int(ticks.count());
        if (ticksWhenCaptured < 0 && captured())
            ticksWhenCaptured = int(ticks.count());
    });
    kt::answerBox([] { QTest::mouseClick(Form1->BTimer, Qt::LeftButton); });
    QElapsedTimer clock;
    clock.start();
    QVERIFY(kt::waitFor(captured, 20000));
    const qint64 seconds = clock.elapsed() / 1000;
    QCOMPARE(ticksWhenHidden, 3);
    QCOMPARE(ticksWhenCaptured, 11);
    QVERIFY2(seconds >= 10, qPrintable(QString::number(seconds)));
    QCOMPARE(caption(), QStringLiteral("Timer"));
    QTest::qWait(1500);
    QCOMPARE(ticks.count(), 11);
    disconnect(Form1->Timer1, &TTimer::Timer, this, nullptr);
}

KF_TEST_MAIN(TestCountdown)
#include "tst_countdown.moc"
