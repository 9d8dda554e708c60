// Two monitors side by side on one root window, the primary on the right at
// 1024,0: the screen's size is the primary monitor's, the desktop's is the
// root window's; a capture may lie on either monitor, the markers and the
// picture keep the root window's coordinates.
#include "Startup.h"
#include "clipboard/Clipboard.h"
#include "screen/Screen.h"
#include "TestSupport.h"
#include "base/X11.h"

#include <QScreen>

namespace {

QString comparePicture(const TBitmap &picture, QRect rect)
{
    if (QSize(picture.Width(), picture.Height()) != rect.size())
        return QStringLiteral("size %1x%2").arg(picture.Width()).arg(picture.Height());
    for (int y = 0; y < rect.height(); ++y)
        for (int x = 0; x < rect.width(); ++x)
            if ((picture.Image().pixel(x, y) & 0xFFFFFF) != (kt::patternColor(rect.x() + x, rect.y() + y) & 0xFFFFFF))
                return QStringLiteral("pixel %1,%2 differs").arg(x).arg(y);
    return QString();
}

void placeHidden(TForm *f, QPoint p)
{
    f->Hide();
    f->setLeft(p.x());
    f->setTop(p.y());
}

} // namespace

class TestMonitors : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void screenIsThePrimaryMonitor();
    void capture_data();
    void capture();
    void markersComeBackTowardsTheLeftMonitor();
};

void TestMonitors::initTestCase()
{
    QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::screens().size(), 2, kt::WaitTimeoutMs);
    CreateForms();
    // The cases are those of markers at their designed 112 pixels; where the
    // window manager needs more for a marker's title, it starts wider.
    Form2->setWidth(112);
    Form3->setWidth(112);
    Application->ShowMainForm();
    QVERIFY(QTest::qWaitForWindowActive(Form1, kt::WaitTimeoutMs));
    // the window manager has framed all three before the tests hide and move them
    QVERIFY(QTest::qWaitFor([] {
        return kt::xViewable(Form2->winId()) && kt::xViewable(Form3->winId())
               && kt::xCardinals(Form3->winId(), "_NET_FRAME_EXTENTS").size() == 4;
    }, kt::WaitTimeoutMs));
    // a known pattern across both monitors
    kt::setRootPicture(kt::pattern(QSize(2048, 768)));
    // painted on both monitors before the first capture
    QVERIFY(QTest::qWaitFor([] {
        TBitmap probe;
        return !CaptureScreenRect(0, 0, 2048, 768, probe)
               && (probe.Image().pixel(3, 5) & 0xFFFFFF) == (kt::patternColor(3, 5) & 0xFFFFFF)
               && (probe.Image().pixel(2040, 700) & 0xFFFFFF) == (kt::patternColor(2040, 700) & 0xFFFFFF);
    }, kt::WaitTimeoutMs));
}

void TestMonitors::screenIsThePrimaryMonitor()
{
    QCOMPARE(QGuiApplication::primaryScreen()->geometry(), QRect(1024, 0, 1024, 768));
    QCOMPARE(int(x11::screen()->width_in_pixels), 2048);
    QCOMPARE(Screen->Width(), 1024);
    QCOMPARE(Screen->Height(), 768);
    QCOMPARE(Screen->DesktopWidth(), 2048);
    QCOMPARE(Screen->DesktopHeight(), 768);
}

void TestMonitors::capture_data()
{
    QTest::addColumn<QPoint>("form2");
    QTest::addColumn<QPoint>("form3");
    QTest::addColumn<QRect>("picture"); // empty: "Fehler"
    QTest::addColumn<QPoint>("form3After");
    QTest::newRow("on the left monitor") << QPoint(217, 252) << QPoint(379, 334) << QRect(217, 252, 274, 109)
                                         << QPoint(379, 334);
    QTest::newRow("reaching onto the primary: whole")
        << QPoint(900, 100) << QPoint(1000, 200) << QRect(900, 100, 212, 127) << QPoint(1000, 200);
    QTest::newRow("wholly on the primary") << QPoint(1200, 100) << QPoint(1400, 300) << QRect(1200, 100, 312, 227)
                                           << QPoint(1400, 300);
    QTest::newRow("past the desktop's right edge: cut there, the marker pulled back")
        << QPoint(1900, 600) << QPoint(2000, 700) << QRect(1900, 600, 148, 127) << QPoint(1900, 700);
    QTest::newRow("right of the desktop: nothing") << QPoint(2048, 100) << QPoint(2100, 200) << QRect()
                                                   << QPoint(2000, 200);
}

void TestMonitors::capture()
{
    QFETCH(QPoint, form2);
    QFETCH(QPoint, form3);
    QFETCH(QRect, picture);
    QFETCH(QPoint, form3After);
    if (Form4->isVisible())
        Form4->Zurck1Click(nullptr);
    placeHidden(Form2, form2);
    placeHidden(Form3, form3);
    const kt::Box box = kt::answerBox([] { Form1->BvorschauClick(nullptr); });
    if (picture.isEmpty()) {
        QCOMPARE(box.text, QStringLiteral("Fehler"));
    } else {
        QVERIFY2(!box.seen, qPrintable(box.text));
        QCOMPARE(comparePicture(Form4->Image1->Picture(), picture), QString());
        TBitmap fromClipboard;
        Clipboard()->GetBitmap(fromClipboard);
        QCOMPARE(comparePicture(fromClipboard, picture), QString());
    }
    QCOMPARE(QPoint(Form3->Left(), Form3->Top()), form3After);
}

void TestMonitors::markersComeBackTowardsTheLeftMonitor()
{
    Form4->Zurck1Click(nullptr);
    placeHidden(Form2, {1200, 100});
    placeHidden(Form3, {1400, 300});
    kt::answerBox([] { Form1->Button2Click(nullptr); });
    // The right test finds Form3 past the primary's width and puts it at half of
    // that width, which here lies on the left monitor; Form2 stays where it is.
    QCOMPARE(QPoint(Form3->Left(), Form3->Top()), QPoint(512, 350));
    QCOMPARE(QPoint(Form2->Left(), Form2->Top()), QPoint(1150, 50));
}

KF_TEST_MAIN(TestMonitors)
#include "tst_monitors.moc"
