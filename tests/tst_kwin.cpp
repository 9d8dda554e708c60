// The screen through KWin's own screenshot interface, played by
// tests/support/fake_kwin on a session bus of the test's own: the pixels of
// the rectangle in physical pixels through a pipe, every answer that does not
// describe exactly the bytes that came is an error (never a crash, never a
// wrong picture), and which rectangles KWin is asked for at all.
#include "base/Exceptions.h"
#include "screen/KWinScreenshot.h"
#include "screen/TScreenDC.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

// The pattern's pixels of a rectangle of physical pixels, or where it differs.
QString differs(const QImage &picture, const QRect &physical)
{
    if (picture.size() != physical.size())
        return QStringLiteral("size %1x%2, not %3x%4")
            .arg(picture.width()).arg(picture.height()).arg(physical.width()).arg(physical.height());
    for (int y = 0; y < physical.height(); ++y)
        for (int x = 0; x < physical.width(); ++x)
            if ((picture.pixel(x, y) & 0xFFFFFF) != (kt::patternColor(physical.x() + x, physical.y() + y) & 0xFFFFFF))
                return QStringLiteral("pixel %1,%2 differs").arg(x).arg(y);
    return QString();
}

// fake_kwin on the test's bus.
class FakeKWin {
public:
    FakeKWin(const QString &behaviour, const QString &log)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("fake_kwin")),
                        {QStringLiteral("--behaviour"), behaviour, QStringLiteral("--log"), log});
        m_process.waitForStarted(kt::WaitTimeoutMs);
        // "ready" once it owns KWin's name on the bus
        (void)QTest::qWaitFor([&] {
            return m_process.canReadLine() || m_process.state() != QProcess::Running;
        }, kt::WaitTimeoutMs);
    }
    ~FakeKWin()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(kt::WaitTimeoutMs))
            m_process.kill();
    }
    bool running() const { return m_process.state() == QProcess::Running; }

private:
    QProcess m_process;
};

} // namespace

class TestKWin : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void capture_data();
    void capture();
    void layout_data();
    void layout();
    void backend_data();
    void backend();
    void noKWin();

private:
    void behave(const QString &line) const;
    QStringList requests() const;

    QTemporaryDir m_dir;
    std::unique_ptr<FakeKWin> m_kwin;
};

void TestKWin::behave(const QString &line) const
{
    QFile file(m_dir.filePath(QStringLiteral("behaviour")));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(line.toUtf8() + '\n');
}

QStringList TestKWin::requests() const
{
    QFile file(m_dir.filePath(QStringLiteral("log")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void TestKWin::initTestCase()
{
    QVERIFY(m_dir.isValid());
    behave(QString());
    m_kwin = std::make_unique<FakeKWin>(m_dir.filePath(QStringLiteral("behaviour")), m_dir.filePath(QStringLiteral("log")));
    QVERIFY(m_kwin->running());
}

// What KWin's answer and the bytes in the pipe can be, for the rectangle
// 217,252 274x109 of the layout.
void TestKWin::capture_data()
{
    QTest::addColumn<QString>("behaviour");
    QTest::addColumn<QRect>("expected"); // in physical pixels; null: no picture
    const QRect scale1(217, 252, 274, 109);
    QTest::newRow("scale 1") << QString() << scale1;
    QTest::newRow("scale 2: the physical pixels") << QStringLiteral("scale=2") << QRect(434, 504, 548, 218);
    QTest::newRow("scale 1.5: KWin's size, each side rounded")
        << QStringLiteral("scale=1.5") << QRect(326, 378, 411, 164);
    // More than a pipe holds, before the answer: KWin must not wait for us.
    QTest::newRow("the pixels before the answer") << QStringLiteral("scale=2 first") << QRect(434, 504, 548, 218);
    QTest::newRow("refused") << QStringLiteral("refuse") << QRect();
    QTest::newRow("a short read") << QStringLiteral("bytes=119463") << QRect();
    QTest::newRow("no pixels at all") << QStringLiteral("bytes=0") << QRect();
    QTest::newRow("more bytes than the answer says") << QStringLiteral("bytes=119465") << QRect();
    QTest::newRow("rows shorter than their pixels") << QStringLiteral("stride=1095") << QRect();
    QTest::newRow("a size other than asked for") << QStringLiteral("width=273 stride=1092 bytes=119028") << QRect();
    QTest::newRow("a size other than the scale makes") << QStringLiteral("scale=2 width=274 height=109") << QRect();
    QTest::newRow("a format with a colour table") << QStringLiteral("format=3") << QRect();
    QTest::newRow("no known format") << QStringLiteral("format=4000") << QRect();
    QTest::newRow("not raw pixels") << QStringLiteral("type=png") << QRect();
}

void TestKWin::capture()
{
    QFETCH(QString, behaviour);
    QFETCH(QRect, expected);
    behave(behaviour);
    const int asked = requests().size();
    const QImage picture = kwin::CaptureArea(QRect(217, 252, 274, 109), kt::WaitTimeoutMs);
    if (expected.isNull())
        QVERIFY2(picture.isNull(), qPrintable(QStringLiteral("a picture %1x%2").arg(picture.width()).arg(picture.height())));
    else
        QCOMPARE(differs(picture, expected), QString());
    // in physical pixels, without the pointer
    QCOMPARE(requests().mid(asked), QStringList{QStringLiteral("217 252 274 109 native-resolution=true")});
}

// Answers that no KWin gives, but that must not become a picture either.
void TestKWin::layout_data()
{
    QTest::addColumn<QVariantMap>("answer");
    QTest::addColumn<bool>("readable");
    const QVariantMap good{{"type", "raw"}, {"format", 6u}, {"width", 4u}, {"height", 2u}, {"stride", 16u}, {"scale", 1.0}};
    QTest::newRow("as KWin answers") << good << true;
    QTest::newRow("no scale: 1") << [&] { QVariantMap m = good; m.remove("scale"); return m; }() << true;
    QTest::newRow("rows longer than their pixels") << [&] { QVariantMap m = good; m["stride"] = 20u; return m; }() << true;
    for (const char *key : {"type", "format", "width", "height", "stride"})
        QTest::newRow(qPrintable(QStringLiteral("no %1").arg(QLatin1String(key))))
            << [&] { QVariantMap m = good; m.remove(QLatin1String(key)); return m; }() << false;
    QTest::newRow("a negative height") << [&] { QVariantMap m = good; m["height"] = -2; return m; }() << false;
    QTest::newRow("a width that is no number") << [&] { QVariantMap m = good; m["width"] = "vier"; return m; }() << false;
    QTest::newRow("a scale that is no number") << [&] { QVariantMap m = good; m["scale"] = "nan"; return m; }() << false;
    QTest::newRow("rows of more than 2 GiB") << [&] { QVariantMap m = good; m["stride"] = 1ll << 32; return m; }() << false;
}

void TestKWin::layout()
{
    QFETCH(QVariantMap, answer);
    QFETCH(bool, readable);
    const std::optional<kwin::Layout> layout = kwin::LayoutOf(answer, QSize(4, 2));
    QCOMPARE(bool(layout), readable);
    if (!layout)
        return;
    // the bytes in pieces that end inside rows and pixels
    QByteArray bytes(layout->bytes(), Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i);
    kwin::Pixels pixels(*layout);
    QVERIFY(pixels.Take(bytes.constData(), 7));
    QVERIFY(pixels.Picture().isNull());
    QVERIFY(pixels.Take(bytes.constData() + 7, bytes.size() - 8));
    QVERIFY(pixels.Picture().isNull());
    QVERIFY(pixels.Take(bytes.constData() + bytes.size() - 1, 1));
    QVERIFY(!pixels.Take("x", 1));
    const QImage picture = pixels.Picture();
    QCOMPARE(picture.size(), QSize(4, 2));
    QCOMPARE(picture.format(), QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < 2; ++y)
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(picture.constScanLine(y)), 16),
                 bytes.mid(y * layout->stride, 16));
}

// The way to the screen that KACHELFANG_SCREEN=kwin picks: KWin's picture
// into the bitmap, and black without asking where no monitor lies (the X
// screen here is 1024x768).
void TestKWin::backend_data()
{
    QTest::addColumn<QString>("behaviour");
    QTest::addColumn<QRect>("rect");
    QTest::addColumn<QRect>("expected"); // physical pixels; null: black, KWin not asked
    QTest::newRow("scale 1") << QString() << QRect(10, 20, 30, 40) << QRect(10, 20, 30, 40);
    QTest::newRow("scale 2: twice as wide and high") << QStringLiteral("scale=2") << QRect(1000, 760, 24, 8)
                                                     << QRect(2000, 1520, 48, 16);
    QTest::newRow("beside the monitor") << QString() << QRect(1024, 0, 16, 8) << QRect();
}

void TestKWin::backend()
{
    QFETCH(QString, behaviour);
    QFETCH(QRect, rect);
    QFETCH(QRect, expected);
    behave(behaviour);
    qputenv("KACHELFANG_SCREEN", "kwin");
    const std::unique_ptr<TScreenDC> screen = TScreenDC::Get();
    qunsetenv("KACHELFANG_SCREEN");
    QVERIFY(screen);
    QCOMPARE(screen->Unavailable(), QString());
    const int asked = requests().size();
    TBitmap bitmap;
    bitmap.setSize(rect.width(), rect.height());
    screen->CopyTo(bitmap, rect.x(), rect.y(), rect.width(), rect.height());
    QCOMPARE(bitmap.Format(), QImage::Format_RGB32);
    if (expected.isNull()) {
        QCOMPARE(requests().size(), asked);
        QCOMPARE(QSize(bitmap.Width(), bitmap.Height()), rect.size());
        for (int y = 0; y < rect.height(); ++y)
            for (int x = 0; x < rect.width(); ++x)
                QCOMPARE(bitmap.Image().pixel(x, y), qRgb(0, 0, 0));
        return;
    }
    QCOMPARE(differs(bitmap.Image(), expected), QString());
    // a picture that went wrong: the user is told, and the bitmap is left alone
    behave(QStringLiteral("bytes=1"));
    try {
        screen->CopyTo(bitmap, rect.x(), rect.y(), rect.width(), rect.height());
        QFAIL("no error");
    } catch (const Exception &e) {
        QCOMPARE(e.Message(), msg::ScreenNoFrame);
    }
    QCOMPARE(differs(bitmap.Image(), expected), QString());
}

// Where no KWin is on the bus there is no picture, at once.
void TestKWin::noKWin()
{
    m_kwin.reset();
    QVERIFY(kwin::CaptureArea(QRect(0, 0, 8, 8), kt::WaitTimeoutMs).isNull());
}

KF_TEST_MAIN_ON_OWN_BUS(TestKWin)
#include "tst_kwin.moc"
