// "Markierungen": where the markers go, on a 1024 x 768 screen.
#include "Startup.h"
#include "TestSupport.h"

#include <QMessageBox>
#include <QSignalSpy>

namespace {

// Compared whole with the box's text, so each \r and the space before it count too.
const QString placementText = QStringLiteral(
    "\"Ziehen\" Sie die Markierungen an die richtige Stelle. \rDer linke obere Punkt des Rechtecks "
    "\"links oben\" und \rder rechte untere Punkt des Rechtecks \"rechts unten\" sind maßgeblich.");

// Sets the width on every call, so a caller that leaves it out brings a narrowed marker back to
// 112.
void place(TForm *f, QPoint topLeft, int width = 112)
{
    f->setWidth(width);
    f->setLeft(topLeft.x());
    f->setTop(topLeft.y());
}

QPoint at(TForm *f)
{
    return {f->Left(), f->Top()};
}

// The markers as the command leaves them, read when its message box is shown,
// before the window manager has had a chance to keep a window on the screen.
struct Placed : QObject {
    QPoint form2, form3;
    bool eventFilter(QObject *o, QEvent *e) override
    {
        if (e->type() == QEvent::Show && qobject_cast<QMessageBox *>(o)) {
            form2 = at(Form2);
            form3 = at(Form3);
        }
        // The event goes on to its receiver, so the box still opens as usual.
        return false;
    }
};

// Clicks Button2 and answers the box that follows. A given Placed filters only during this one
// click, so a later box cannot overwrite what it read.
kt::Box clickMarkierungen(Placed *placed = nullptr)
{
    if (placed)
        qApp->installEventFilter(placed);
    const kt::Box box = kt::answerBox([] { QTest::mouseClick(Form1->Button2, Qt::LeftButton, {}, QPoint(10, 10)); });
    if (placed)
        qApp->removeEventFilter(placed);
    return box;
}

} // namespace

// Qt Test runs initTestCase() once and init() before every test function and every row of
// placement_data(), so no case inherits marker positions from the one before.
class TestMarkers : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void placement_data();
    void placement();
    void repeatedClicks();
    void showsMarkersAndHidesPreview();
    void resetsCountdownFirst();
};

void TestMarkers::initTestCase()
{
    // The forms must exist before anything here touches Form1 to Form4, and the main form must be
    // active before the tests click its button.
    CreateForms();
    Application->ShowMainForm();
    QVERIFY(QTest::qWaitForWindowActive(Form1, kt::WaitTimeoutMs));
}

void TestMarkers::init()
{
    place(Form2, {217, 252});
    place(Form3, {379, 334});
}

// Each click moves Form2 by (-50, -50) and Form3 by (+50, +50). A coordinate that passes its limit
// is replaced on its own, while the other keeps its normal step.
void TestMarkers::placement_data()
{
    QTest::addColumn<QPoint>("form2");
    QTest::addColumn<QPoint>("form3");
    QTest::addColumn<int>("form3Width");
    QTest::addColumn<QPoint>("form2After");
    QTest::addColumn<QPoint>("form3After");
    // Limits on 1024 x 768 with 112 x 27 markers: Top 641 (768 - 27 - 100), Left 912 (1024 - 112).
    QTest::newRow("first click after start") << QPoint(217, 252) << QPoint(379, 334) << 112
                                             << QPoint(167, 202) << QPoint(429, 384);
    QTest::newRow("bottom: exactly at the limit") << QPoint(217, 252) << QPoint(379, 591) << 112
                                                  << QPoint(167, 202) << QPoint(429, 641);
    // 592 + 50 = 642 is past 641, so Top becomes 384, half the screen's height; Left still moves
    // from 379 to 429.
    QTest::newRow("bottom: one past") << QPoint(217, 252) << QPoint(379, 592) << 112
                                      << QPoint(167, 202) << QPoint(429, 384);
    QTest::newRow("right: edge on the screen's edge") << QPoint(217, 252) << QPoint(862, 334) << 112
                                                      << QPoint(167, 202) << QPoint(912, 384);
    // 863 + 50 = 913 is past 912, so Left becomes 512, half the screen's width.
    QTest::newRow("right: one past") << QPoint(217, 252) << QPoint(863, 334) << 112
                                     << QPoint(167, 202) << QPoint(512, 384);
    QTest::newRow("top: reaches 0") << QPoint(217, 50) << QPoint(379, 334) << 112
                                    << QPoint(167, 0) << QPoint(429, 384);
    // 49 - 50 = -1, so Form2's Top becomes 334, which is 50 above the middle (384 - 50).
    QTest::newRow("top: one past") << QPoint(217, 49) << QPoint(379, 334) << 112
                                   << QPoint(167, 334) << QPoint(429, 384);
    QTest::newRow("left: reaches 0") << QPoint(50, 252) << QPoint(379, 334) << 112
                                     << QPoint(0, 202) << QPoint(429, 384);
    // Likewise -1 on the left gives 462, which is 512 - 50.
    QTest::newRow("left: one past") << QPoint(49, 252) << QPoint(379, 334) << 112
                                    << QPoint(462, 202) << QPoint(429, 384);
    // Form3 is checked only against the bottom and right limits: -200 + 50 = -150 is kept.
    QTest::newRow("marker above the screen stays") << QPoint(217, 252) << QPoint(379, -200) << 112
                                                   << QPoint(167, 202) << QPoint(429, -150);
    // With a width of 90 the limit is 1024 - 90 = 934, which 884 + 50 just reaches; a fixed 912
    // would send it to 512.
    QTest::newRow("narrowed marker: its own width counts") << QPoint(217, 252) << QPoint(884, 334) << 90
                                                           << QPoint(167, 202) << QPoint(934, 384);
    QTest::newRow("narrowed marker: one past") << QPoint(217, 252) << QPoint(885, 334) << 90
                                               << QPoint(167, 202) << QPoint(512, 384);
    // Form3 would reach (1050, 750), past both limits, and lands at (512, 384), above and left of
    // Form2 at (850, 600). The command does not restore their order.
    QTest::newRow("both corrected, rectangle inverted") << QPoint(900, 650) << QPoint(1000, 700) << 112
                                                        << QPoint(850, 600) << QPoint(512, 384);
}

void TestMarkers::placement()
{
    QFETCH(QPoint, form2);
    QFETCH(QPoint, form3);
    QFETCH(int, form3Width);
    QFETCH(QPoint, form2After);
    QFETCH(QPoint, form3After);
    place(Form2, form2);
    place(Form3, form3, form3Width);
    // Makes sure the narrow width was really taken; otherwise the rows for 90 would test the wrong
    // limit.
    QCOMPARE(Form3->Width(), form3Width);
    Placed placed;
    const kt::Box box = clickMarkierungen(&placed);
    QVERIFY(box.seen);
    QCOMPARE(box.text, placementText);
    QCOMPARE(box.icon, int(QMessageBox::NoIcon));
    QCOMPARE(placed.form2, form2After);
    QCOMPARE(placed.form3, form3After);
    // and where the window manager put them (it keeps title bars on the screen)
    if (form3After.y() >= 0)
        QTRY_COMPARE_WITH_TIMEOUT(kt::xFrame(xcb_window_t(Form3->winId())).topLeft(), form3After, kt::WaitTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(kt::xFrame(xcb_window_t(Form2->winId())).topLeft(), form2After, kt::WaitTimeoutMs);
}

void TestMarkers::repeatedClicks()
{
    // Steps are checkpoints by total number of clicks, and positions carry over between them. At
    // click 5 Form2's Left would be 17 - 50 = -33 and becomes 462; at click 7 Form3's Top would be
    // 684 and becomes 384; at click 11 its Left would be 929 and becomes 512.
    struct Step { int click; QPoint form2, form3; };
    const QList<Step> steps{{1, {167, 202}, {429, 384}}, {4, {17, 52}, {579, 534}},  {5, {462, 2}, {629, 584}},
                            {6, {412, 334}, {679, 634}}, {7, {362, 284}, {729, 384}}, {11, {162, 84}, {512, 584}}};
    int click = 0;
    for (const Step &step : steps) {
        while (click < step.click) {
            QVERIFY(clickMarkierungen().seen);
            ++click;
        }
        QCOMPARE(at(Form2), step.form2);
        QCOMPARE(at(Form3), step.form3);
    }
}

void TestMarkers::showsMarkersAndHidesPreview()
{
    TBitmap picture;
    picture.setSize(30, 20);
    Form4->Image1->setPicture(picture);
    // Start from the opposite of what is expected: markers hidden, preview shown with a picture.
    Form2->Hide();
    Form3->Hide();
    Form4->Show();
    QVERIFY(QTest::qWaitForWindowExposed(Form4, kt::WaitTimeoutMs));
    // Starts as false so that the test fails if the box never appears.
    bool visibleUnderMessage = false;
    kt::answerBox([] { QTest::mouseClick(Form1->Button2, Qt::LeftButton, {}, QPoint(10, 10)); },
                  [&](QWidget *box) {
                      // Read while the box is still open, before OK is clicked, so this shows what
                      // the command did ahead of its message.
                      visibleUnderMessage = Form2->isVisible() && Form3->isVisible() && !Form4->isVisible();
                      kt::clickButton(QStringLiteral("OK"))(box);
                  });
    QVERIFY(visibleUnderMessage);
    QCOMPARE(Form4->Image1->Picture().Width(), 30); // the preview keeps its picture
    QTRY_VERIFY_WITH_TIMEOUT(kt::xViewable(xcb_window_t(Form3->winId())), kt::WaitTimeoutMs);
    const auto rank = [](TForm *f) { return kt::xStacking().indexOf(xcb_window_t(f->winId())); };
    // Form3 must come later in the stacking list than Form2. indexOf() gives -1 for a window not
    // listed, so Form3 has to be in it.
    QTRY_VERIFY_WITH_TIMEOUT(rank(Form3) > rank(Form2), kt::WaitTimeoutMs);
}

void TestMarkers::resetsCountdownFirst()
{
    // Imitates a countdown under way, with 9 on the button and a tick each second.
    Form1->BTimer->setCaption(QStringLiteral("9"));
    Form1->Timer1->setInterval(1000);
    QString captionUnderMessage;
    // Starts as true, the failing value, so a box that never appears cannot pass for a stopped
    // timer.
    bool tickingUnderMessage = true;
    kt::answerBox([] { QTest::mouseClick(Form1->Button2, Qt::LeftButton, {}, QPoint(10, 10)); },
                  [&](QWidget *box) {
                      // Only recorded here and compared after the box has closed: a failing
                      // QCOMPARE would return from this lambda alone and leave the box unanswered.
                      captionUnderMessage = Form1->BTimer->Caption();
                      tickingUnderMessage = kt::ticking(Form1->Timer1);
                      kt::clickButton(QStringLiteral("OK"))(box);
                  });
    QCOMPARE(captionUnderMessage, QStringLiteral("Timer"));
    QVERIFY(!tickingUnderMessage);
    // The interval has to be back at 0 as well, not just the timer stopped.
    QCOMPARE(Form1->Timer1->Interval(), 0u);
    QVERIFY(!kt::ticking(Form1->Timer1));
}

KF_TEST_MAIN(TestMarkers)
#include "tst_markers.moc"
