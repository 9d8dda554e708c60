// "Vorschau": the capture of the rectangle between the markers, its clipping,
// the preview and the clipboard, against a known pattern on the screen.
#include "Startup.h"
#include "clipboard/Clipboard.h"
#include "desktop/WindowManager.h"
#include "screen/Screen.h"
#include "TestSupport.h"

#include <QMessageBox>
#include <QScrollArea>
#include <QScrollBar>
#include <chrono>
#include <thread>

namespace {

// A pattern of colours that every depth shows exactly: 16 columns of
// pure colours, and every other row darker.
QRgb patternColor(int x, int y)
{
    static const QRgb colors[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF, 0xFF00FF, 0x00FFFF, 0xFFFF00, 0x000000};
    const QRgb c = colors[(x / 7 + y / 5) % 8];
    return y % 2 ? qRgb(qRed(c) / 255 * 0x84, qGreen(c) / 255 * 0x82, qBlue(c) / 255 * 0x84) : (c | 0xFF000000);
}

// A display of 10 bits a channel (depth 30).
bool tenBits()
{
    return QGuiApplication::primaryScreen()->depth() == 30;
}

// The raw value a pixel of the pattern has on this screen. With 10 bits a
// channel, the lowest two of each vary from pixel to pixel, so that the
// pattern's 8-bit colours cannot be told from it without them.
uint screenValue(int x, int y)
{
    const QRgb c = patternColor(x, y);
    if (tenBits()) {
        const uint low = uint(x + 2 * y);
        return uint(qRed(c)) << 22 | (low & 3) << 20 | uint(qGreen(c)) << 12 | ((low + 1) & 3) << 10
               | uint(qBlue(c)) << 2 | ((low + 2) & 3);
    }
    QImage one(1, 1, Screen->PixelFormat() == QImage::Format_RGB16 ? QImage::Format_RGB16 : QImage::Format_RGB32);
    one.setPixel(0, 0, c);
    return one.format() == QImage::Format_RGB16 ? *reinterpret_cast<const quint16 *>(one.constBits())
                                                : *reinterpret_cast<const quint32 *>(one.constBits()) & 0xFFFFFF;
}

uint pictureValue(const QImage &img, int x, int y)
{
    if (img.format() == QImage::Format_RGB16)
        return reinterpret_cast<const quint16 *>(img.constScanLine(y))[x];
    const quint32 v = reinterpret_cast<const quint32 *>(img.constScanLine(y))[x];
    return v & (img.format() == QImage::Format_RGB30 ? 0x3FFFFFFF : 0xFFFFFF);
}

// Every pixel of the picture is the screen's pixel at the rectangle's origin plus (i, j).
QString comparePicture(const TBitmap &picture, QRect rect)
{
    if (picture.Width() != rect.width() || picture.Height() != rect.height())
        return QStringLiteral("size %1x%2, expected %3x%4").arg(picture.Width()).arg(picture.Height())
            .arg(rect.width()).arg(rect.height());
    const QImage &img = picture.Image();
    for (int j = 0; j < rect.height(); ++j)
        for (int i = 0; i < rect.width(); ++i)
            if (pictureValue(img, i, j) != screenValue(rect.x() + i, rect.y() + j))
                return QStringLiteral("pixel %1,%2 differs").arg(i).arg(j);
    return QString();
}

void placeHidden(TForm *f, QPoint p)
{
    f->Hide();
    f->setLeft(p.x());
    f->setTop(p.y());
}

kt::Box capture()
{
    return kt::answerBox([] { Form1->BvorschauClick(nullptr); });
}

} // namespace

class TestCapture : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void failedFirstCaptureShowsEmptyPreview();
    void captureAtDesignedPlaces();
    void clipping_data();
    void clipping();
    void markerMovedFromOutside();
    void twoCapturesOfDifferentSizes();
    void previewFillsTheScreenEachTime();
    void previewShownAgainBeforeItsRestoreIsHeardOf();
    void movedWhileTheWindowManagerIsBusy();
    void invertedRectangleKeepsEverything();
    void previewScrollsToLastPixel();
    void outOfMemoryLeavesAWayOn();
};

void TestCapture::initTestCase()
{
    CreateForms();
    Application->ShowMainForm();
    QVERIFY(QTest::qWaitForWindowActive(Form1, kt::WaitTimeoutMs));
    const bool ten = tenBits();
    QImage pattern(QGuiApplication::primaryScreen()->geometry().size(),
                   ten ? QImage::Format_RGB30 : QImage::Format_RGB32);
    for (int y = 0; y < pattern.height(); ++y)
        for (int x = 0; x < pattern.width(); ++x) {
            if (ten)
                reinterpret_cast<quint32 *>(pattern.scanLine(y))[x] = screenValue(x, y);
            else
                pattern.setPixel(x, y, patternColor(x, y));
        }
    kt::setRootPicture(pattern);
    Form1->Show();
    Form2->Show();
    Form3->Show();
    // on the screen before the tests hide and move them
    QTRY_VERIFY_WITH_TIMEOUT(kt::xViewable({Form1, Form2, Form3}), kt::WaitTimeoutMs);
}

void TestCapture::init()
{
    Form4->Zurck1Click(nullptr);
    // on the screen before they are hidden again: hidden before the window
    // manager has mapped them, they may be mapped all the same
    QTRY_VERIFY_WITH_TIMEOUT(kt::xViewable({Form1, Form2, Form3}), kt::WaitTimeoutMs);
    placeHidden(Form2, {217, 252});
    placeHidden(Form3, {379, 334});
    // The cases are those of markers at their designed 112 pixels; where the
    // window manager needs more for a marker's title, it starts wider.
    Form2->setWidth(112);
    Form3->setWidth(112);
}

void TestCapture::failedFirstCaptureShowsEmptyPreview()
{
    placeHidden(Form2, {600, 500}); // below and right of Form3: nothing to capture
    const kt::Box box = capture();
    QCOMPARE(box.text, QStringLiteral("Fehler"));
    QCOMPARE(box.icon, int(QMessageBox::NoIcon));
    QVERIFY(Form4->isVisible());
    QVERIFY(Form4->windowState() & Qt::WindowMaximized);
    QVERIFY(!Form4->Image1->HasPicture());
    QVERIFY(!Form1->isVisible() && !Form2->isVisible() && !Form3->isVisible());
}

void TestCapture::captureAtDesignedPlaces()
{
    const kt::Box box = capture();
    QVERIFY2(!box.seen, qPrintable(box.text));
    QVERIFY(Form4->isVisible());
    QVERIFY(Form4->windowState() & Qt::WindowMaximized);
    // Maximized means covering the screen, by a window manager or, where none
    // runs, by the program itself.
    QTRY_COMPARE_WITH_TIMEOUT(kt::xOnScreen(xcb_window_t(Form4->winId())),
                              QGuiApplication::primaryScreen()->availableGeometry(), kt::WaitTimeoutMs);
    QVERIFY(!Form1->isVisible() && !Form2->isVisible() && !Form3->isVisible());
    QCOMPARE(Form1->BTimer->Caption(), QStringLiteral("Timer"));
    const QRect rect(217, 252, 274, 109); // Form2's top-left to Form3's bottom-right, exclusive
    QCOMPARE(comparePicture(Form4->Image1->Picture(), rect), QString());
    QCOMPARE(Form4->Image1->Picture().Format(), Screen->PixelFormat());
    QCOMPARE(Form4->Image1->geometry(), QRect(2, 2, 274, 109));
    // The clipboard holds the same picture, at the screen's depth.
    TBitmap fromClipboard;
    Clipboard()->GetBitmap(fromClipboard);
    QCOMPARE(comparePicture(fromClipboard, rect), QString());
    QCOMPARE(fromClipboard.Format(), Screen->PixelFormat());
    // The preview shows it 1:1 from 2,2 on red.
    const QImage shown = Form4->centralWidget()->grab().toImage();
    QCOMPARE(QColor(shown.pixel(0, 0)), QColor(Qt::red));
    QCOMPARE(QColor(shown.pixel(1, 50)), QColor(Qt::red));
    QCOMPARE(QColor(shown.pixel(2 + 274, 50)), QColor(Qt::red));
    QCOMPARE(shown.pixel(2, 2) & 0xFFFFFF, QColor(patternColor(217, 252)).rgb() & 0xFFFFFF);
    QCOMPARE(shown.pixel(2 + 273, 2 + 108) & 0xFFFFFF, QColor(patternColor(490, 360)).rgb() & 0xFFFFFF);
}

void TestCapture::clipping_data()
{
    QTest::addColumn<QPoint>("form2");
    QTest::addColumn<QPoint>("form3");
    QTest::addColumn<QRect>("picture");
    QTest::addColumn<QPoint>("form3After");
    // Markers are 112 x 27 on a 1024 x 768 screen.
    QTest::newRow("right edge exactly at the screen's width") << QPoint(217, 252) << QPoint(912, 334)
                                                              << QRect(217, 252, 807, 109) << QPoint(912, 334);
    QTest::newRow("right edge 1 past") << QPoint(217, 252) << QPoint(913, 334)
                                       << QRect(217, 252, 807, 109) << QPoint(813, 334);
    QTest::newRow("200 past: still 100 past afterwards") << QPoint(217, 252) << QPoint(1112, 334)
                                                         << QRect(217, 252, 807, 109) << QPoint(1012, 334);
    QTest::newRow("bottom edge exactly at the screen's height") << QPoint(217, 252) << QPoint(379, 741)
                                                                << QRect(217, 252, 274, 516) << QPoint(379, 741);
    QTest::newRow("bottom edge 1 past") << QPoint(217, 252) << QPoint(379, 742)
                                        << QRect(217, 252, 274, 516) << QPoint(379, 642);
    QTest::newRow("past both edges") << QPoint(217, 252) << QPoint(913, 742)
                                     << QRect(217, 252, 807, 516) << QPoint(813, 642);
    QTest::newRow("Form2 above and left of the screen") << QPoint(-50, -40) << QPoint(379, 334)
                                                        << QRect(0, 0, 491, 361) << QPoint(379, 334);
    QTest::newRow("1 x 1") << QPoint(500, 400) << QPoint(389, 374) << QRect(500, 400, 1, 1) << QPoint(389, 374);
    QTest::newRow("whole screen") << QPoint(0, 0) << QPoint(912, 741) << QRect(0, 0, 1024, 768) << QPoint(912, 741);
    QTest::newRow("bottom-right corner") << QPoint(1000, 700) << QPoint(912, 741) << QRect(1000, 700, 24, 68)
                                         << QPoint(912, 741);
}

void TestCapture::clipping()
{
    QFETCH(QPoint, form2);
    QFETCH(QPoint, form3);
    QFETCH(QRect, picture);
    QFETCH(QPoint, form3After);
    placeHidden(Form2, form2);
    placeHidden(Form3, form3);
    const kt::Box box = capture();
    QVERIFY2(!box.seen, qPrintable(box.text));
    QCOMPARE(comparePicture(Form4->Image1->Picture(), picture), QString());
    QCOMPARE(QPoint(Form3->Left(), Form3->Top()), form3After);
    QCOMPARE(QPoint(Form2->Left(), Form2->Top()), form2);
}

void TestCapture::markerMovedFromOutside()
{
    // Another program (a window manager, a script) moves the visible markers.
    Form2->Show();
    Form3->Show();
    const xcb_window_t topLeft = xcb_window_t(Form2->winId());
    const xcb_window_t bottomRight = xcb_window_t(Form3->winId());
    QTRY_COMPARE_WITH_TIMEOUT(kt::xFrame(topLeft).topLeft(), QPoint(217, 252), kt::WaitTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(kt::xFrame(bottomRight).topLeft(), QPoint(379, 334), kt::WaitTimeoutMs);
    kt::xMove(topLeft, 150, 160);
    kt::xMove(bottomRight, 420, 400);
    QTRY_VERIFY_WITH_TIMEOUT(kt::xFrame(topLeft).topLeft() != QPoint(217, 252)
                             && kt::xFrame(bottomRight).topLeft() != QPoint(379, 334),
                             kt::WaitTimeoutMs);
    const QRect two = kt::xFrame(topLeft), three = kt::xFrame(bottomRight);
    QTRY_COMPARE_WITH_TIMEOUT(QRect(Form2->Left(), Form2->Top(), Form2->Width(), Form2->Height()), two,
                              kt::WaitTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(QRect(Form3->Left(), Form3->Top(), Form3->Width(), Form3->Height()), three,
                              kt::WaitTimeoutMs);
    const kt::Box box = capture();
    QVERIFY2(!box.seen, qPrintable(box.text));
    QCOMPARE(comparePicture(Form4->Image1->Picture(), QRect(two.topLeft(), three.bottomRight())), QString());
}

void TestCapture::twoCapturesOfDifferentSizes()
{
    placeHidden(Form2, {100, 100});
    placeHidden(Form3, {300, 300});
    QVERIFY(!capture().seen);
    QCOMPARE(Form4->Image1->geometry(), QRect(2, 2, 312, 227));
    Form4->Zurck1Click(nullptr); // back to marking, as the user goes
    placeHidden(Form2, {110, 120});
    placeHidden(Form3, {150, 160});
    QVERIFY(!capture().seen);
    QCOMPARE(Form4->Image1->geometry(), QRect(2, 2, 152, 67));
    QCOMPARE(comparePicture(Form4->Image1->Picture(), QRect(110, 120, 152, 67)), QString());
    TBitmap fromClipboard;
    Clipboard()->GetBitmap(fromClipboard);
    QCOMPARE(comparePicture(fromClipboard, QRect(110, 120, 152, 67)), QString());
}

// Maximized again at the same size as before, the window system reports no
// change: the preview must still fill all of it, not its normal size.
void TestCapture::previewFillsTheScreenEachTime()
{
    const xcb_window_t preview = xcb_window_t(Form4->winId());
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            Form4->Zurck1Click(nullptr);
            QTRY_VERIFY_WITH_TIMEOUT(kt::xViewable({Form1, Form2, Form3}), kt::WaitTimeoutMs);
        }
        QVERIFY(!capture().seen);
        QTRY_COMPARE_WITH_TIMEOUT(kt::xOnScreen(preview), QGuiApplication::primaryScreen()->availableGeometry(),
                                  kt::WaitTimeoutMs);
        QTRY_COMPARE_WITH_TIMEOUT(Form4->size(), kt::xClient(preview).size(), kt::WaitTimeoutMs);
        QCOMPARE(Form4->centralWidget()->geometry().bottomRight(), Form4->rect().bottomRight());
    }
}

// Hidden and maximized again before the program has heard that the window
// manager gave the window its normal size back on the way (a busy program):
// the preview still fills the window.
void TestCapture::previewShownAgainBeforeItsRestoreIsHeardOf()
{
    if (!wm::Running())
        QSKIP("no window manager to answer");
    const xcb_window_t preview = xcb_window_t(Form4->winId());
    QVERIFY(!capture().seen);
    QTRY_COMPARE_WITH_TIMEOUT(Form4->size(), kt::xClient(preview).size(), kt::WaitTimeoutMs);
    // Nothing handled in between: the window manager's answers wait together.
    Form4->Hide();
    QVERIFY(wm::Synced(kt::WaitTimeoutMs));
    Form4->setWindowState(Qt::WindowMaximized);
    Form4->Show();
    QVERIFY(wm::Synced(kt::WaitTimeoutMs));
    QTRY_COMPARE_WITH_TIMEOUT(kt::xOnScreen(preview), QGuiApplication::primaryScreen()->availableGeometry(),
                              kt::WaitTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(Form4->size(), kt::xClient(preview).size(), kt::WaitTimeoutMs);
    QCOMPARE(Form4->centralWidget()->geometry().bottomRight(), Form4->rect().bottomRight());
}

// A marker moved right before the capture, while the window manager is busy:
// the capture waits for it and takes the marker where it was put.
void TestCapture::movedWhileTheWindowManagerIsBusy()
{
    const qint64 wm = kt::windowManagerPid();
    if (wm <= 0)
        QSKIP("no window manager to keep busy");
    Form2->Show();
    Form3->Show();
    QTRY_VERIFY_WITH_TIMEOUT(kt::xViewable({Form2, Form3}), kt::WaitTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(kt::xFrame(xcb_window_t(Form3->winId())).topLeft(), QPoint(379, 334), kt::WaitTimeoutMs);
    QVERIFY(kt::windowManagerSynced());
    kt::StoppedWindowManager stopped(wm);
    // busy for a while, as on a loaded machine
    std::thread waker([&stopped] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stopped.resume();
    });
    Form3->setLeft(409);
    const kt::Box box = capture();
    waker.join();
    QVERIFY2(!box.seen, qPrintable(box.text));
    QCOMPARE(Form3->Left(), 409);
    QCOMPARE(comparePicture(Form4->Image1->Picture(), QRect(217, 252, 409 + 112 - 217, 109)), QString());
}

void TestCapture::invertedRectangleKeepsEverything()
{
    placeHidden(Form2, {100, 100});
    placeHidden(Form3, {200, 150});
    QVERIFY(!capture().seen);
    Form4->Zurck1Click(nullptr);
    placeHidden(Form2, {500, 500});
    placeHidden(Form3, {100, 100}); // bottom-right corner above and left of Form2
    const kt::Box box = capture();
    QCOMPARE(box.text, QStringLiteral("Fehler"));
    QVERIFY(Form4->isVisible());
    QCOMPARE(comparePicture(Form4->Image1->Picture(), QRect(100, 100, 212, 77)), QString());
    TBitmap fromClipboard;
    Clipboard()->GetBitmap(fromClipboard);
    QCOMPARE(comparePicture(fromClipboard, QRect(100, 100, 212, 77)), QString());
    // Form2 exactly at the screen's right edge captures nothing either.
    placeHidden(Form2, {1024, 10});
    placeHidden(Form3, {912, 741});
    QCOMPARE(capture().text, QStringLiteral("Fehler"));
}

void TestCapture::previewScrollsToLastPixel()
{
    placeHidden(Form2, {0, 0});
    placeHidden(Form3, {912, 741});
    QVERIFY(!capture().seen);
    auto *area = qobject_cast<QScrollArea *>(Form4->centralWidget());
    QVERIFY(area);
    QTRY_VERIFY_WITH_TIMEOUT(area->horizontalScrollBar()->isVisible() && area->verticalScrollBar()->isVisible(),
                             kt::WaitTimeoutMs);
    // The range ends exactly at the picture's right and bottom edges.
    QCOMPARE(area->horizontalScrollBar()->maximum(), 2 + 1024 - area->viewport()->width());
    QCOMPARE(area->verticalScrollBar()->maximum(), 2 + 768 - area->viewport()->height());
    area->horizontalScrollBar()->setValue(area->horizontalScrollBar()->maximum());
    area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
    const QImage shown = area->viewport()->grab().toImage();
    QCOMPARE(shown.pixel(shown.width() - 1, shown.height() - 1) & 0xFFFFFF,
             QColor(patternColor(1023, 767)).rgb() & 0xFFFFFF);
    area->horizontalScrollBar()->setValue(0);
    area->verticalScrollBar()->setValue(0);

    // A picture that fits shows no scroll bars.
    Form4->Zurck1Click(nullptr);
    placeHidden(Form2, {217, 252});
    placeHidden(Form3, {379, 334});
    QVERIFY(!capture().seen);
    QTRY_VERIFY_WITH_TIMEOUT(!area->horizontalScrollBar()->isVisible() && !area->verticalScrollBar()->isVisible(),
                             kt::WaitTimeoutMs);
}

void TestCapture::outOfMemoryLeavesAWayOn()
{
    TBitmap::SetMaxBytes(1000);
    const kt::Box box = kt::answerBox([] { Form1->Bvorschau->click(); });
    TBitmap::SetMaxBytes(0);
    QCOMPARE(box.text, QStringLiteral("Systemressourcen erschöpft."));
    QCOMPARE(box.icon, int(QMessageBox::Critical));
    QVERIFY(Form4->isVisible()); // from there "Zurück zur Aufnahme" leads back
}

KF_TEST_MAIN(TestCapture)
#include "tst_capture.moc"
