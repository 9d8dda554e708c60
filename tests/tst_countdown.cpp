// The countdown: the timer's rules, "Timer" and its raise, and the ticks down to
// the capture, also while message boxes are open. The ticks are given by hand,
// one by one, while the real clock's ticks are held back; one run at the end
// lets the real clock count a whole countdown down to its capture.
#include "Startup.h"
#include "TestSupport.h"

#include <QMessageBox>
#include <QSignalSpy>
#include <QTimer>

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

// The QTimer that gives the timer its real ticks.
QTimer *clockOf(TTimer *timer)
{
    return timer->findChild<QTimer *>(QString(), Qt::FindDirectChildrenOnly);
}

// One tick of the countdown's timer, as its clock would give it.
void tick()
{
    emit Form1->Timer1->Timer();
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

} // namespace

class TestCountdown : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void timerRules();
    void raise_data();
    void raise();
    void firstClickFromIdle();
    void wholeCountdownTickByTick();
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
    QVERIFY(QTest::qWaitForWindowActive(Form1, kt::WaitTimeoutMs));
    QVERIFY(clockOf(Form1->Timer1));
}

void TestCountdown::init()
{
    Form1->FormCreate(nullptr);
    Form4->Zurck1Click(nullptr);
    Form4->Image1->setPicture(TBitmap()); // the picture of an earlier test is no capture of this one
    QTRY_VERIFY_WITH_TIMEOUT(threeWindowsVisible() && !Form4->isVisible(), kt::WaitTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(kt::xViewable({Form1, Form2, Form3}), kt::WaitTimeoutMs); // before a tick hides them again
    // Only the ticks given by hand count; the clock runs and stops as the
    // program sets it, but what it would give is held back.
    clockOf(Form1->Timer1)->blockSignals(true);
}

void TestCountdown::cleanup()
{
    clockOf(Form1->Timer1)->blockSignals(false);
}

void TestCountdown::timerRules()
{
    TTimer timer;
    QTimer *clock = clockOf(&timer);
    QVERIFY(clock);
    QCOMPARE(timer.Interval(), 1000u);
    QVERIFY(clock->isActive()); // a definition without an interval gets a running timer
    QVERIFY(kt::ticking(&timer));
    timer.setInterval(0); // stopped, though enabled
    QVERIFY(timer.Enabled());
    QVERIFY(!clock->isActive());
    QVERIFY(!kt::ticking(&timer));

    // A different value restarts the period: its first tick a full interval
    // after the change, whatever was left of the old one.
    timer.setInterval(1000);
    QVERIFY(clock->isActive());
    QTRY_VERIFY_WITH_TIMEOUT(clock->remainingTime() < 200, kt::WaitTimeoutMs);
    int left = clock->remainingTime();
    timer.setInterval(700);
    QCOMPARE(clock->interval(), 700);
    QVERIFY2(clock->remainingTime() > left, qPrintable(QStringLiteral("%1 ms left, before %2").arg(clock->remainingTime()).arg(left)));

    // The same value keeps the phase: what is left of the period stays.
    QTRY_VERIFY_WITH_TIMEOUT(clock->remainingTime() < 200, kt::WaitTimeoutMs);
    left = clock->remainingTime();
    timer.setInterval(700);
    QVERIFY(clock->isActive());
    QVERIFY2(clock->remainingTime() <= left, qPrintable(QStringLiteral("%1 ms left, before %2").arg(clock->remainingTime()).arg(left)));
    timer.setInterval(0);
    QVERIFY(!clock->isActive());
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
    QVERIFY(kt::ticking(Form1->Timer1));
}

void TestCountdown::firstClickFromIdle()
{
    QString captionUnderMessage;
    bool tickingUnderMessage = true;
    const kt::Box box = kt::answerBox([] { QTest::mouseClick(Form1->BTimer, Qt::LeftButton); }, [&](QWidget *w) {
        captionUnderMessage = caption();
        tickingUnderMessage = kt::ticking(Form1->Timer1);
        kt::clickButton(QStringLiteral("OK"))(w);
    });
    QVERIFY(box.seen);
    // The message comes first: under it the timer is still stopped.
    QCOMPARE(captionUnderMessage, QStringLiteral("Timer"));
    QVERIFY(!tickingUnderMessage);
    // Started from stopped as it closed: a whole period to the first tick.
    QCOMPARE(caption(), QStringLiteral("10"));
    QCOMPARE(Form1->Timer1->Interval(), 1000u);
    QVERIFY(kt::ticking(Form1->Timer1));
    tick();
    QCOMPARE(caption(), QStringLiteral("9"));
    QVERIFY(threeWindowsVisible());
}

void TestCountdown::wholeCountdownTickByTick()
{
    kt::answerBox([] { QTest::mouseClick(Form1->BTimer, Qt::LeftButton); });
    QCOMPARE(caption(), QStringLiteral("10"));
    const QStringList written{"9", "8", "7", "6", "5", "4", "3", "2", "1", "0"};
    for (int n = 1; n <= 10; ++n) {
        tick();
        QCOMPARE(caption(), written[n - 1]);
        QCOMPARE(threeWindowsHidden(), n >= 3); // the tick that reads 8 hides them
        QVERIFY(!Form4->isVisible());
        QVERIFY(kt::ticking(Form1->Timer1));
    }
    tick(); // reads 0: reset, then the capture
    QCOMPARE(caption(), QStringLiteral("Timer"));
    QCOMPARE(Form1->Timer1->Interval(), 0u);
    QVERIFY(!kt::ticking(Form1->Timer1)); // so no tick comes after it
    QVERIFY(captured());
    QVERIFY(threeWindowsHidden());
}

void TestCountdown::tickThatFindsTimer()
{
    tick();
    QCOMPARE(caption(), QStringLiteral("10"));
    QVERIFY(threeWindowsVisible());
    QVERIFY(!Form4->isVisible());
}

void TestCountdown::raiseAppliesWhenMessageCloses()
{
    Form1->BTimer->setCaption(QStringLiteral("10"));
    Form1->Timer1->setInterval(1000);
    bool hiddenUnderMessage = false;
    bool tickingUnderMessage = false;
    kt::answerBox([] { Form1->BTimer->click(); }, [&](QWidget *box) {
        // a running countdown goes on under the message
        tickingUnderMessage = kt::ticking(Form1->Timer1);
        for (int n = 0; n < 5; ++n)
            tick();
        QCOMPARE(caption(), QStringLiteral("5"));
        hiddenUnderMessage = threeWindowsHidden();
        kt::clickButton(QStringLiteral("OK"))(box);
    });
    QVERIFY(tickingUnderMessage);
    QVERIFY(hiddenUnderMessage);
    QCOMPARE(caption(), QStringLiteral("20"));
    QCOMPARE(Form1->Timer1->Interval(), 1000u);
    QVERIFY(kt::ticking(Form1->Timer1));
}

void TestCountdown::messageHeldPastTheEnd()
{
    Form1->BTimer->setCaption(QStringLiteral("2"));
    Form1->Timer1->setInterval(1000);
    bool capturedUnderMessage = false;
    bool tickingAfterCapture = true;
    kt::answerBox([] { Form1->BTimer->click(); }, [&](QWidget *box) {
        for (int n = 0; n < 3; ++n)
            tick();
        capturedUnderMessage = captured() && caption() == QLatin1String("Timer");
        tickingAfterCapture = kt::ticking(Form1->Timer1);
        kt::clickButton(QStringLiteral("OK"))(box);
    });
    // The capture ran under the open message and stopped the timer; closing
    // the message starts afresh at 10, a whole period to the first tick.
    QVERIFY(capturedUnderMessage);
    QVERIFY(!tickingAfterCapture);
    QCOMPARE(caption(), QStringLiteral("10"));
    QCOMPARE(Form1->Timer1->Interval(), 1000u);
    QVERIFY(kt::ticking(Form1->Timer1));
    QVERIFY(threeWindowsHidden());
    tick();
    QCOMPARE(caption(), QStringLiteral("9"));
}

void TestCountdown::helpCancelsCountdown()
{
    Form1->BTimer->setCaption(QStringLiteral("9"));
    Form1->Timer1->setInterval(1000);
    bool tickingUnderHelp = true;
    kt::answerBox([] { QTest::mouseClick(Form1->Button4, Qt::LeftButton); }, [&](QWidget *box) {
        tickingUnderHelp = kt::ticking(Form1->Timer1);
        kt::clickButton(QStringLiteral("OK"))(box);
    });
    QVERIFY(!tickingUnderHelp);
    QCOMPARE(caption(), QStringLiteral("Timer"));
    QVERIFY(!kt::ticking(Form1->Timer1)); // no tick will come
    QVERIFY(!Form4->isVisible());
}

void TestCountdown::vorschauCapturesOnce()
{
    Form1->BTimer->setCaption(QStringLiteral("9"));
    Form1->Timer1->setInterval(1000);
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
    Form4->removeEventFilter(&counter);
    QVERIFY(captured());
    QCOMPARE(shows, 1);
    // The countdown is over: no tick comes to capture again.
    QCOMPARE(caption(), QStringLiteral("Timer"));
    QVERIFY(!kt::ticking(Form1->Timer1));
}

void TestCountdown::fullCountdownInRealTime()
{
    clockOf(Form1->Timer1)->blockSignals(false);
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
    // eleven ticks of a second each, and then the usual limit
    QVERIFY(QTest::qWaitFor(captured, 11000 + kt::WaitTimeoutMs));
    disconnect(Form1->Timer1, &TTimer::Timer, this, nullptr);
    QCOMPARE(ticksWhenHidden, 3);
    QCOMPARE(ticksWhenCaptured, 11);
    QCOMPARE(caption(), QStringLiteral("Timer"));
    QVERIFY(!kt::ticking(Form1->Timer1));
    QCOMPARE(ticks.count(), 11);
}

KF_TEST_MAIN(TestCountdown)
#include "tst_countdown.moc"
