// The screen through a desktop portal, as on GNOME and KDE Plasma under
// Wayland: each answer a portal can give, what becomes of its file, and how
// root coordinates map onto a picture in physical pixels.
#include "base/Exceptions.h"
#include "screen/PortalScreenshot.h"
#include "screen/TScreenDC.h"
#include "TestSupport.h"

#include <QDir>
#include <QTemporaryDir>

namespace {

QRgb color(int x, int y)
{
    return qRgb((x * 7) & 0xFF, (y * 3) & 0xFF, (x / 4 + y) & 0xFF);
}

QImage pattern(QSize size)
{
    QImage img(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            img.setPixel(x, y, color(x, y));
    return img;
}

QString compare(const QImage &picture, const QImage &expected)
{
    if (picture.size() != expected.size())
        return QStringLiteral("size %1x%2").arg(picture.width()).arg(picture.height());
    for (int y = 0; y < expected.height(); ++y)
        for (int x = 0; x < expected.width(); ++x)
            if ((picture.pixel(x, y) & 0xFFFFFF) != (expected.pixel(x, y) & 0xFFFFFF))
                return QStringLiteral("pixel %1,%2 differs").arg(x).arg(y);
    return QString();
}

} // namespace

class TestPortal : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void picture_data();
    void picture();
    void refused_data();
    void refused();
    void noPortal();
    void noAnswer();

private:
    std::unique_ptr<kt::SessionBus> m_bus;
    QTemporaryDir m_dir;
};

void TestPortal::initTestCase()
{
    qputenv("KACHELFANG_SCREEN", "portal");
    m_bus = std::make_unique<kt::SessionBus>();
    QVERIFY(m_bus->running());
    QVERIFY(m_dir.isValid());
}

// The portal pictures the whole desktop, in physical pixels on a scaled one:
// the root window here is 1024 x 768.
void TestPortal::picture_data()
{
    QTest::addColumn<QSize>("desktop");
    QTest::addColumn<QRect>("rect");
    QTest::addColumn<QRect>("expected"); // in the portal's picture
    QTest::newRow("scale 1") << QSize(1024, 768) << QRect(217, 252, 274, 109) << QRect(217, 252, 274, 109);
    QTest::newRow("scale 2: the physical pixels of the region")
        << QSize(2048, 1536) << QRect(217, 252, 274, 109) << QRect(434, 504, 548, 218);
    QTest::newRow("scale 1.5") << QSize(1536, 1152) << QRect(100, 10, 50, 2) << QRect(150, 15, 75, 3);
    QTest::newRow("scale 2, a single pixel at the corner")
        << QSize(2048, 1536) << QRect(1023, 767, 1, 1) << QRect(2046, 1534, 2, 2);
}

void TestPortal::picture()
{
    QFETCH(QSize, desktop);
    QFETCH(QRect, rect);
    QFETCH(QRect, expected);
    const QString source = m_dir.filePath(QStringLiteral("desktop.png"));
    const QImage full = pattern(desktop);
    QVERIFY(full.save(source));
    QTemporaryDir pictures;
    // A picture of the user's that lies beside the portal's files stays.
    const QString other = QDir(pictures.path()).filePath(QStringLiteral("Urlaub.png"));
    QVERIFY(full.save(other));
    kt::FakePortal portal({0, source, pictures.path(), m_dir.filePath(QStringLiteral("log")), false});
    QVERIFY(portal.running());

    TBitmap bitmap;
    bitmap.setWidth(rect.width());
    bitmap.setHeight(rect.height());
    TScreenDC::Get()->CopyTo(bitmap, rect.x(), rect.y(), rect.width(), rect.height());
    QCOMPARE(compare(bitmap.Image(), full.copy(expected)), QString());
    // The file the portal made is gone, nothing else.
    QCOMPARE(QDir(pictures.path()).entryList(QDir::Files), QStringList{QStringLiteral("Urlaub.png")});
    QVERIFY(QFile::exists(source));
}

void TestPortal::refused_data()
{
    QTest::addColumn<uint>("answer");
    QTest::newRow("the user said no") << 1u;
    QTest::newRow("the desktop said no") << 2u;
}

void TestPortal::refused()
{
    QFETCH(uint, answer);
    const QString source = m_dir.filePath(QStringLiteral("refused.png"));
    QVERIFY(pattern({64, 48}).save(source));
    // This portal names a file even as it refuses: it is not ours to remove.
    kt::FakePortal portal({answer, source, m_dir.path(), {}, false});
    QVERIFY(portal.running());
    TBitmap bitmap;
    try {
        TScreenDC::Get()->CopyTo(bitmap, 0, 0, 10, 10);
        QFAIL("no error");
    } catch (const Exception &e) {
        QCOMPARE(e.Message(), msg::ScreenRefused);
    }
    QVERIFY(QFile::exists(source));
    QVERIFY(bitmap.Empty());
}

void TestPortal::noPortal()
{
    QVERIFY(!portal::Available());
    try {
        TBitmap bitmap;
        TScreenDC::Get()->CopyTo(bitmap, 0, 0, 10, 10);
        QFAIL("no error");
    } catch (const Exception &e) {
        QCOMPARE(e.Message(), msg::ScreenNoPortal);
    }
}

void TestPortal::noAnswer()
{
    kt::FakePortal portal({0, {}, m_dir.path(), {}, true});
    QVERIFY(portal.running());
    QVERIFY(portal::Available());
    QCOMPARE(int(portal::Take(QString(), 500).outcome), int(portal::Outcome::NoAnswer));
}

KF_TEST_MAIN(TestPortal)
#include "tst_portal.moc"
