// The built program driven from outside: keys and clicks with xdotool, the
// clipboard read with xclip, saved files checked with ImageMagick.
#include "TestSupport.h"

#include <QDir>
#include <QPainter>
#include <QTemporaryDir>

namespace {

// What the screen shows under the markers: a known pattern of our own.
class Pattern : public QWidget {
public:
    Pattern()
    {
        setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
        setGeometry(0, 0, 1024, 768);
    }
    static QRgb color(int x, int y) { return qRgb((x * 5) & 0xF8, (y * 3) & 0xF8, ((x + y) / 3) & 0xF8); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QImage img(size(), QImage::Format_RGB32);
        for (int y = 0; y < height(); ++y)
            for (int x = 0; x < width(); ++x)
                img.setPixel(x, y, color(x, y));
        QPainter(this).drawImage(0, 0, img);
    }
};

// The picture the clipboard offers as PNG, checked against the pattern.
QString checkClipboard(QRect rect)
{
    QImage img;
    if (!img.loadFromData(kt::clipboard(QStringLiteral("image/png")), "PNG"))
        return QStringLiteral("no PNG on the clipboard");
    if (img.size() != rect.size())
        return QStringLiteral("size %1x%2").arg(img.width()).arg(img.height());
    for (int y = 0; y < rect.height(); ++y)
        for (int x = 0; x < rect.width(); ++x)
            if ((img.pixel(x, y) & 0xFFFFFF) != (Pattern::color(rect.x() + x, rect.y() + y) & 0xFFFFFF))
                return QStringLiteral("pixel %1,%2 differs").arg(x).arg(y);
    return QString();
}

// Picks the n-th item of a menu of the preview, the menu found by its place in the menu bar.
bool menu(xcb_window_t preview, int x, int item)
{
    return kt::xPickMenuItem(preview, x, 10, item);
}
const int Datei = 18, Bearbeiten = 70;

// "Speichern" through the dialog: a name, Enter, and "Ja" to create the file.
// The question carries the dialog's title: it is told apart by its own window.
// Empty when every step took, else the step that did not.
QString saveAs(xcb_window_t preview, const QString &name)
{
    if (!menu(preview, Datei, 3))
        return QStringLiteral("the menu did not open or close");
    const xcb_window_t dialog = kt::xWaitWindow(QStringLiteral("Speichern unter"));
    if (!kt::xTypeInto(dialog, name))
        return QStringLiteral("the file name did not reach the dialog's field");
    kt::xKey(QStringLiteral("Return"));
    const xcb_window_t question = kt::xWaitNewWindow(QStringLiteral("Speichern unter"), {dialog});
    if (!kt::xWaitKeyboard(question))
        return QStringLiteral("no create question");
    kt::xKey(QStringLiteral("Return"));
    if (!QTest::qWaitFor([] {
            return kt::xFindWindows(QStringLiteral("Speichern unter")).isEmpty();
        }, kt::WaitTimeoutMs))
        return QStringLiteral("the dialog stayed open");
    return QString();
}

// Server-wide X resources, as a desktop's settings put them there.
void setXResources(const QString &resources)
{
    QProcess p;
    p.start(QStringLiteral("xrdb"), {"-load", "-"});
    p.write(resources.toUtf8());
    p.closeWriteChannel();
    p.waitForFinished(kt::WaitTimeoutMs);
}

} // namespace

class TestBlackboxCapture : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void enterCapturesAndPictureOutlivesProgram();
    void countdownCaptures();
    void scaleSaveAndCopyAndQuit();
    void physicalPixelsWhateverTheScale_data();
    void physicalPixelsWhateverTheScale();
    void cleanupTestCase();

private:
    Pattern *m_pattern = nullptr;
    QTemporaryDir m_home;
};

void TestBlackboxCapture::initTestCase()
{
    m_pattern = new Pattern;
    m_pattern->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_pattern, kt::WaitTimeoutMs));
    m_pattern->lower(); // under every window, as a desktop background is
    QVERIFY(QDir(m_home.path()).mkpath(QStringLiteral("Pictures")));
}

void TestBlackboxCapture::cleanupTestCase()
{
    delete m_pattern;
}

void TestBlackboxCapture::enterCapturesAndPictureOutlivesProgram()
{
    kt::putText(QStringLiteral("vorher"));
    kt::Program program;
    QVERIFY(program.start());
    const xcb_window_t control = kt::xWaitWindow(QStringLiteral("Screenshot"));
    QVERIFY(kt::xWaitKeyboard(control));
    kt::xKey(QStringLiteral("Return")); // "Vorschau" has the focus
    const xcb_window_t preview = kt::xWaitWindow(QStringLiteral("Vorschau"));
    QVERIFY(preview);
    const QRect rect = kt::designedRegion();
    QTRY_COMPARE_WITH_TIMEOUT(checkClipboard(rect), QString(), kt::WaitTimeoutMs);
    QVERIFY(!kt::clipboard(QStringLiteral("TARGETS")).contains("UTF8_STRING")); // the whole clipboard replaced
    // "Beenden" is the fourth item of "Datei"; the picture stays on the clipboard.
    QVERIFY(menu(preview, Datei, 4));
    QVERIFY(program.waitForExit());
    QCOMPARE(program.exitCode(), 0);
    QCOMPARE(checkClipboard(rect), QString());
}

void TestBlackboxCapture::countdownCaptures()
{
    kt::putText(QStringLiteral("vorher"));
    kt::Program program;
    QVERIFY(program.start());
    const xcb_window_t control = kt::xWaitWindow(QStringLiteral("Screenshot"));
    QVERIFY(kt::xWaitKeyboard(control));
    kt::xClick(control, 150, 12); // "Timer"
    QVERIFY(kt::xWaitKeyboard(kt::xWaitWindow(QStringLiteral("kachelfang"))));
    kt::xKey(QStringLiteral("Return"));
    // The windows go at the third tick (three seconds in) ...
    QTRY_VERIFY_WITH_TIMEOUT(kt::xFindWindows(QStringLiteral("Screenshot")).isEmpty(), kt::WaitTimeoutMs);
    // ... all in the same tick; the server unmaps them one after the other
    QTRY_VERIFY_WITH_TIMEOUT(kt::xFindWindows(QStringLiteral("Links oben")).isEmpty()
                             && kt::xFindWindows(QStringLiteral("rechts unten")).isEmpty(), kt::WaitTimeoutMs);
    // ... long before the capture at the eleventh
    QCOMPARE(kt::clipboard(QStringLiteral("UTF8_STRING")), QByteArray("vorher"));
    // eight more ticks of a second each, and then the usual limit
    QVERIFY(QTest::qWaitFor([] { return kt::clipboard(QStringLiteral("TARGETS")).contains("image/png"); },
                            8000 + kt::WaitTimeoutMs));
    QCOMPARE(checkClipboard(kt::designedRegion()), QString());
    program.kill();
}

void TestBlackboxCapture::scaleSaveAndCopyAndQuit()
{
    kt::Program program;
    QVERIFY(program.start({QStringLiteral("HOME=%1").arg(m_home.path())}));
    const xcb_window_t control = kt::xWaitWindow(QStringLiteral("Screenshot"));
    QVERIFY(kt::xWaitKeyboard(control));
    kt::xKey(QStringLiteral("Return"));
    const xcb_window_t preview = kt::xWaitWindow(QStringLiteral("Vorschau"));
    QTRY_VERIFY_WITH_TIMEOUT(kt::clipboard(QStringLiteral("TARGETS")).contains("image/png"), kt::WaitTimeoutMs);
    // "Größe verändern" with 50: 274 x 109 becomes 137 x 54 (54.5 to even); the
    // region is wider where the markers start wider (294 x 109 to 147 x 54).
    const QSize half((kt::designedRegion().width() + 1) / 2, 54);
    QVERIFY(menu(preview, Bearbeiten, 1));
    const xcb_window_t input = kt::xWaitWindow(QStringLiteral("Vergrößern Verkleinern"));
    QVERIFY(kt::xTypeInto(input, QStringLiteral("50")));
    kt::xKey(QStringLiteral("Return"));
    QTRY_VERIFY_WITH_TIMEOUT(kt::xFindWindows(QStringLiteral("Vergrößern Verkleinern")).isEmpty(), kt::WaitTimeoutMs);
    QCOMPARE(saveAs(preview, QStringLiteral("aufnahme")), QString());
    const QString file = QDir(m_home.path()).filePath(QStringLiteral("Pictures/aufnahme.bmp"));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(file), kt::WaitTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(kt::run(QStringLiteral("identify"), {"-format", "%w %h %z", file}).trimmed(),
                              QStringLiteral("%1 54 8").arg(half.width()), kt::WaitTimeoutMs);
    QCOMPARE(QFile(file).size(), qint64(14 + 40 + half.width() * 4 * 54));
    // Copy and quit: the scaled picture stays on the clipboard.
    QVERIFY(menu(preview, Datei, 2));
    QVERIFY(program.waitForExit());
    QImage img;
    QVERIFY(img.loadFromData(kt::clipboard(QStringLiteral("image/png")), "PNG"));
    QCOMPARE(img.size(), half);
}

// A desktop's scale settings must not move a window or change a pixel: the
// program works in the X server's pixels.
void TestBlackboxCapture::physicalPixelsWhateverTheScale_data()
{
    QTest::addColumn<QString>("resources");
    QTest::addColumn<QStringList>("env");
    QTest::newRow("Xft.dpi 192") << QStringLiteral("Xft.dpi: 192\n") << QStringList();
    QTest::newRow("QT_SCALE_FACTOR=2") << QString() << QStringList{QStringLiteral("QT_SCALE_FACTOR=2")};
    QTest::newRow("both, and per-screen factors")
        << QStringLiteral("Xft.dpi: 192\n")
        << QStringList{QStringLiteral("QT_SCALE_FACTOR=2"), QStringLiteral("QT_SCREEN_SCALE_FACTORS=1.5"),
                       QStringLiteral("QT_FONT_DPI=192")};
}

void TestBlackboxCapture::physicalPixelsWhateverTheScale()
{
    QFETCH(QString, resources);
    QFETCH(QStringList, env);
    setXResources(resources);
    const QString name = QStringLiteral("skaliert");
    QFile::remove(QDir(m_home.path()).filePath(QStringLiteral("Pictures/%1.bmp").arg(name)));
    kt::Program program;
    QVERIFY(program.start(env << QStringLiteral("HOME=%1").arg(m_home.path())));
    const xcb_window_t control = kt::xWaitWindow(QStringLiteral("Screenshot"));
    const xcb_window_t topLeft = kt::xWaitWindow(QStringLiteral("Links oben"));
    const xcb_window_t bottomRight = kt::xWaitWindow(QStringLiteral("rechts unten"));
    QVERIFY(kt::xWaitKeyboard(control));
    QTRY_COMPARE_WITH_TIMEOUT(kt::xFrame(control), QRect(314, 279, 211, 57), kt::WaitTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(kt::xFrame(topLeft), QRect(217, 252, kt::markerWidth(), 27), kt::WaitTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(kt::xFrame(bottomRight), QRect(379, 334, kt::markerWidth(), 27), kt::WaitTimeoutMs);
    // The markers' outer corners frame exactly the pixels captured.
    const QRect rect(kt::xFrame(topLeft).topLeft(), kt::xFrame(bottomRight).bottomRight());
    kt::xKey(QStringLiteral("Return"));
    const xcb_window_t preview = kt::xWaitWindow(QStringLiteral("Vorschau"));
    QTRY_COMPARE_WITH_TIMEOUT(checkClipboard(rect), QString(), kt::WaitTimeoutMs);
    QCOMPARE(saveAs(preview, name), QString());
    const QString file = QDir(m_home.path()).filePath(QStringLiteral("Pictures/%1.bmp").arg(name));
    QTRY_COMPARE_WITH_TIMEOUT(kt::run(QStringLiteral("identify"), {"-format", "%w %h", file}).trimmed(),
                              QStringLiteral("%1 %2").arg(rect.width()).arg(rect.height()), kt::WaitTimeoutMs);
    program.kill();
    setXResources(QString());
}

KF_TEST_MAIN(TestBlackboxCapture)
#include "tst_blackbox_capture.moc"
