// The screen through a desktop portal, as on GNOME and KDE Plasma under
// Wayland: each answer a portal can give and what the user is told about it,
// the permission a desktop stores and how the user changes their mind, which
// file is removed and which is left, and how root coordinates map onto a
// picture in physical pixels.
#include "base/Exceptions.h"
#include "screen/PortalFile.h"
#include "screen/PortalRequest.h"
#include "screen/PortalScreenshot.h"
#include "screen/TScreenDC.h"
#include "TestSupport.h"

#include <QDir>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QWidget>
#include <QWindow>
#include <sys/stat.h>
#include <unistd.h>

namespace {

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

TBitmap capture(const QRect &rect)
{
    TBitmap bitmap;
    bitmap.setWidth(rect.width());
    bitmap.setHeight(rect.height());
    TScreenDC::Get()->CopyTo(bitmap, rect.x(), rect.y(), rect.width(), rect.height());
    return bitmap;
}

// What an action throws: its message (empty: nothing) and its remedy.
struct Failure {
    QString message;
    std::function<void()> remedy;
};

Failure failure(const std::function<void()> &action)
{
    try {
        action();
    } catch (const Exception &e) {
        return {e.Message(), e.Remedy()};
    }
    return {};
}

ino_t inode(const QString &path)
{
    struct stat s;
    return ::lstat(QFile::encodeName(path).constData(), &s) == 0 ? s.st_ino : 0;
}

// Waits until the portal has taken every request sent so far: it answers a
// question of its own after those.
void portalSynced()
{
    QVERIFY(portal::Available());
}

} // namespace

class TestPortal : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void picture_data();
    void picture();
    void fileRemoval_data();
    void fileRemoval();
    void before_data();
    void before();
    void refused_data();
    void refused();
    void askAgain_data();
    void askAgain();
    void unanswered_data();
    void unanswered();
    void prepare_data();
    void prepare();
    void guardAsksToMend_data();
    void guardAsksToMend();
    void noPortal();
    void noAnswer();

private:
    QString log() const { return m_dir.filePath(QStringLiteral("log")); }

    QTemporaryDir m_home, m_dir;
    QString m_pictures, m_source;
    std::unique_ptr<kt::PermissionStore> m_store;
};

void TestPortal::initTestCase()
{
    QVERIFY(m_home.isValid() && m_dir.isValid());
    // The user whose pictures folder the portals write to.
    qputenv("HOME", QFile::encodeName(m_home.path()));
    qunsetenv("XDG_CONFIG_HOME");
    m_pictures = QDir(m_home.path()).filePath(QStringLiteral("Pictures"));
    QCOMPARE(portal::PicturesFolder(), m_pictures);
    qputenv("KACHELFANG_SCREEN", "portal");
    m_store = std::make_unique<kt::PermissionStore>();
    QVERIFY(m_store->running());
    m_source = m_dir.filePath(QStringLiteral("desktop.png"));
    QVERIFY(kt::pattern({1024, 768}).save(m_source));
}

void TestPortal::init()
{
    QDir(m_pictures).removeRecursively();
    QVERIFY(QDir().mkpath(m_pictures));
    QFile::remove(log());
    m_store->setScreenshots(QString());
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
    QTest::newRow("past the desktop's edge: black there")
        << QSize(1024, 768) << QRect(1000, 760, 30, 20) << QRect(1000, 760, 30, 20);
}

void TestPortal::picture()
{
    QFETCH(QSize, desktop);
    QFETCH(QRect, rect);
    QFETCH(QRect, expected);
    const QString source = m_dir.filePath(QStringLiteral("scaled.png"));
    const QImage full = kt::pattern(desktop);
    QVERIFY(full.save(source));
    // A picture of the user's that lies beside the portal's files stays.
    const QString other = QDir(m_pictures).filePath(QStringLiteral("Urlaub.png"));
    QVERIFY(full.save(other));
    kt::FakePortal portal({.picture = source, .folder = m_pictures, .log = log()});
    QVERIFY(portal.running());

    const TBitmap bitmap = capture(rect);
    QImage wanted(expected.size(), QImage::Format_RGB32);
    wanted.fill(Qt::black);
    for (int y = 0; y < wanted.height(); ++y)
        for (int x = 0; x < wanted.width(); ++x)
            if (full.rect().contains(expected.x() + x, expected.y() + y))
                wanted.setPixel(x, y, full.pixel(expected.x() + x, expected.y() + y));
    QCOMPARE(compare(bitmap.Image(), wanted), QString());
    // The file the portal made is gone, nothing else.
    QCOMPARE(QDir(m_pictures).entryList(QDir::Files), QStringList{QStringLiteral("Urlaub.png")});
    QVERIFY(QFile::exists(source));
}

// KDE's portal names its file to the second and writes over a file of that
// name in place: only a file it made for this request is removed.
void TestPortal::fileRemoval_data()
{
    QTest::addColumn<QString>("there");
    QTest::addColumn<bool>("kept");
    QTest::newRow("a new file: removed") << QString() << false;
    QTest::newRow("the user's file of that name: kept") << QStringLiteral("file") << true;
    QTest::newRow("a file with a second name: kept") << QStringLiteral("linked") << true;
    QTest::newRow("a link of the user's: kept") << QStringLiteral("symlink") << true;
    QTest::newRow("another user's file: kept") << QStringLiteral("foreign") << true;
}

void TestPortal::fileRemoval()
{
    QFETCH(QString, there);
    QFETCH(bool, kept);
    const QString name = QStringLiteral("Screenshot_20240511_142530.png");
    const QString file = QDir(m_pictures).filePath(name);
    const QString elsewhere = m_dir.filePath(QStringLiteral("elsewhere.png"));
    QFile::remove(elsewhere);
    if (!there.isEmpty()) {
        QVERIFY(kt::pattern({3, 2}).save(there == QLatin1String("symlink") ? elsewhere : file));
        if (there == QLatin1String("linked"))
            QCOMPARE(::link(QFile::encodeName(file).constData(), QFile::encodeName(elsewhere).constData()), 0);
        if (there == QLatin1String("symlink"))
            QVERIFY(QFile::link(elsewhere, file));
        if (there == QLatin1String("foreign")) {
            if (::geteuid() != 0)
                QSKIP("only root can give a file to another user");
            QCOMPARE(::chown(QFile::encodeName(file).constData(), 65534, 65534), 0);
        }
    }
    const ino_t before = inode(file);
    kt::FakePortal portal({.picture = m_source, .folder = m_pictures, .log = log(), .name = name});
    QVERIFY(portal.running());

    const QRect rect(10, 20, 30, 40);
    QCOMPARE(compare(capture(rect).Image(), kt::pattern({1024, 768}).copy(rect)), QString());
    QCOMPARE(QFile::exists(file) || QFileInfo(file).isSymLink(), kept);
    if (kept)
        QCOMPARE(inode(file), before);
    if (there == QLatin1String("linked") || there == QLatin1String("symlink"))
        QVERIFY(QFile::exists(elsewhere));
}

// A file the portal made is one born after the request; where a file system
// keeps no birth times, one whose name the pictures folder did not hold.
void TestPortal::before_data()
{
    QTest::addColumn<bool>("birthTimes");
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("made");
    for (const bool birthTimes : {true, false}) {
        const char *how = birthTimes ? "with birth times" : "without birth times";
        QTest::addRow("%s: new in the pictures folder", how) << birthTimes << QStringLiteral("new") << true;
        QTest::addRow("%s: there before, written since", how) << birthTimes << QStringLiteral("old") << false;
        QTest::addRow("%s: new elsewhere", how) << birthTimes << QStringLiteral("elsewhere") << birthTimes;
        QTest::addRow("%s: none", how) << birthTimes << QStringLiteral("none") << false;
    }
}

void TestPortal::before()
{
    QFETCH(bool, birthTimes);
    QFETCH(QString, file);
    QFETCH(bool, made);
    const QString old = QDir(m_pictures).filePath(QStringLiteral("old.png"));
    QVERIFY(kt::pattern({2, 2}).save(old));
    // A file born in the same tick of the file system's clock counts as new:
    // the old one must be older than that.
    struct timespec then {};
    clock_gettime(CLOCK_REALTIME_COARSE, &then);
    QVERIFY(QTest::qWaitFor([&] {
        struct timespec now {};
        clock_gettime(CLOCK_REALTIME_COARSE, &now);
        return now.tv_sec != then.tv_sec || now.tv_nsec != then.tv_nsec;
    }, kt::WaitTimeoutMs));
    const portal::Before snapshot(m_pictures, birthTimes);
    const QString path = file == QLatin1String("old")         ? old
                         : file == QLatin1String("elsewhere") ? m_dir.filePath(QStringLiteral("new.png"))
                                                              : QDir(m_pictures).filePath(QStringLiteral("new.png"));
    QFile::remove(m_dir.filePath(QStringLiteral("new.png")));
    if (file != QLatin1String("none"))
        QVERIFY(kt::pattern({2, 2}).save(path));
    QCOMPARE(snapshot.Made(path), made);
}

// What the user reads when the portal gives no picture: the cause where it can
// be found, and an offer to mend it where the program can.
void TestPortal::refused_data()
{
    QTest::addColumn<uint>("answer");
    QTest::addColumn<QString>("pictures");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("remedy");
    const QString folder = QDir(m_home.path()).filePath(QStringLiteral("Pictures"));
    QTest::newRow("gave up, no cause to be found") << 1u << "there" << "" << msg::ScreenCancelled << false;
    QTest::newRow("gave up, the pictures folder missing")
        << 1u << "missing" << "" << msg::ScreenPicturesMissing.arg(folder) << true;
    QTest::newRow("gave up, the pictures folder read-only")
        << 1u << "read-only" << "" << msg::ScreenPicturesReadOnly.arg(folder) << false;
    QTest::newRow("refused, nothing stored") << 2u << "there" << "" << msg::ScreenRefused << false;
    QTest::newRow("refused although allowed") << 2u << "there" << "yes" << msg::ScreenRefused << false;
    QTest::newRow("refused after a stored no") << 2u << "there" << "no" << msg::ScreenDenied << true;
}

void TestPortal::refused()
{
    QFETCH(uint, answer);
    QFETCH(QString, pictures);
    QFETCH(QString, stored);
    QFETCH(QString, message);
    QFETCH(bool, remedy);
    if (pictures == QLatin1String("missing"))
        QVERIFY(QDir(m_pictures).removeRecursively());
    if (pictures == QLatin1String("read-only")) {
        if (::geteuid() == 0)
            QSKIP("root may write anywhere");
        QVERIFY(QFile::setPermissions(m_pictures, QFile::ReadOwner | QFile::ExeOwner));
    }
    m_store->setScreenshots(stored);
    // This portal names a file even as it refuses: it is not ours to remove.
    const QString named = m_dir.filePath(QStringLiteral("refused.png"));
    QVERIFY(kt::pattern({64, 48}).save(named));
    kt::FakePortal portal({.answer = answer, .picture = named, .folder = m_pictures});
    QVERIFY(portal.running());
    TBitmap bitmap;
    const Failure f = failure([&] { TScreenDC::Get()->CopyTo(bitmap, 0, 0, 10, 10); });
    QFile::setPermissions(m_pictures, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QCOMPARE(f.message, message);
    QCOMPARE(bool(f.remedy), remedy);
    QVERIFY(QFile::exists(named));
    QVERIFY(bitmap.Empty());
    QCOMPARE(m_store->screenshots(), stored);
    if (pictures == QLatin1String("missing")) {
        f.remedy();
        QVERIFY(QFileInfo(m_pictures).isDir());
    }
}

// A desktop that asks (GNOME) and has stored a no, or whose question went
// unanswered: on "Ja" it asks once more, the question belonging to the window
// in front, and the user's new answer holds.
void TestPortal::askAgain_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("first"); // why the capture failed
    QTest::addColumn<QString>("user");  // the answer to the question asked again
    QTest::addColumn<QString>("then");  // what the remedy throws
    QTest::addColumn<QString>("storedThen");
    QTest::newRow("denied, asked again, allowed") << "no" << msg::ScreenDenied << "allow" << QString() << "yes";
    QTest::newRow("denied, asked again, denied") << "no" << msg::ScreenDenied << "deny" << msg::ScreenDenied << "no";
    QTest::newRow("denied, asked again, unanswered")
        << "no" << msg::ScreenDenied << "ignore" << msg::ScreenUnanswered << "";
    QTest::newRow("unanswered, asked again, allowed") << "" << msg::ScreenUnanswered << "allow" << QString() << "yes";
}

void TestPortal::askAgain()
{
    QFETCH(QString, stored);
    QFETCH(QString, first);
    QFETCH(QString, user);
    QFETCH(QString, then);
    QFETCH(QString, storedThen);
    constexpr int timeoutMs = 1500;
    m_store->setScreenshots(stored);
    Failure f;
    {
        kt::FakePortal portal({.picture = m_source, .folder = m_pictures, .log = log(), .asks = QStringLiteral("ignore")});
        QVERIFY(portal.running());
        f = failure([&] { portal::Desktop(timeoutMs); });
    }
    QCOMPARE(f.message, first);
    QVERIFY(f.remedy);
    QFile::remove(log());

    // The window of ours in front, as the preview is after a capture.
    QWidget window;
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window, kt::WaitTimeoutMs));
    kt::FakePortal portal({.picture = m_source, .folder = m_pictures, .log = log(), .asks = user});
    QVERIFY(portal.running());
    const Failure again = failure(f.remedy);
    QCOMPARE(again.message, then);
    QCOMPARE(bool(again.remedy), !then.isEmpty());
    QCOMPARE(m_store->screenshots(), storedThen);
    QCOMPARE(portal.requests(),
             QStringList{QStringLiteral("x11:%1 %2 asked")
                             .arg(window.windowHandle()->winId(), 0, 16)
                             .arg(user == QLatin1String("allow") ? QDir(m_pictures).filePath(QStringLiteral("Bildschirmfoto-1.png")) : QStringLiteral("-"))});
    // The picture of that request is not kept.
    QCOMPARE(QDir(m_pictures).entryList(QDir::Files), QStringList());
    if (then.isEmpty()) { // from now on without a question
        QCOMPARE(compare(capture(QRect(5, 6, 7, 8)).Image(), kt::pattern({1024, 768}).copy(5, 6, 7, 8)), QString());
        QCOMPARE(portal.requests().last().section(QLatin1Char(' '), 2), QStringLiteral("-"));
    }
}

// No answer in time: with nothing stored a question may have expired, and the
// user is offered to have it asked again; else the portal is just slow.
void TestPortal::unanswered_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("store");
    QTest::addColumn<QString>("message");
    QTest::newRow("nothing stored") << "" << true << msg::ScreenUnanswered;
    QTest::newRow("asked every time") << "ask" << true << msg::ScreenUnanswered;
    QTest::newRow("allowed") << "yes" << true << msg::ScreenNoAnswer;
    QTest::newRow("no permission store") << "" << false << msg::ScreenNoAnswer;
}

void TestPortal::unanswered()
{
    QFETCH(QString, stored);
    QFETCH(bool, store);
    QFETCH(QString, message);
    m_store->setScreenshots(stored);
    if (!store)
        m_store.reset();
    kt::FakePortal portal({.picture = m_source, .folder = m_pictures, .log = log(), .silent = true});
    QVERIFY(portal.running());
    const Failure f = failure([] { portal::Desktop(500); });
    if (!store) {
        m_store = std::make_unique<kt::PermissionStore>();
        QVERIFY(m_store->running());
    }
    QCOMPARE(f.message, message);
    QCOMPARE(bool(f.remedy), message == msg::ScreenUnanswered);
}

// At start-up the portal is asked in advance only while the desktop has no
// answer stored: once allowed, no screenshot and no flash at every start.
void TestPortal::prepare_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("store");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<QString>("desktop");
    QTest::newRow("nothing stored: asked") << "" << true << true << "GNOME";
    QTest::newRow("asked every time: asked") << "ask" << true << true << "ubuntu:GNOME";
    QTest::newRow("no permission store: asked") << "" << false << true << "GNOME";
    QTest::newRow("allowed: not asked") << "yes" << true << false << "GNOME";
    QTest::newRow("denied: not asked") << "no" << true << false << "GNOME";
    // Its portal asks nothing: a picture in advance would only be thrown away.
    QTest::newRow("a desktop that never asks: not asked") << "" << true << false << "KDE";
}

void TestPortal::prepare()
{
    QFETCH(QString, stored);
    QFETCH(bool, store);
    QFETCH(bool, asked);
    QFETCH(QString, desktop);
    const QByteArray desktopBefore = qgetenv("XDG_CURRENT_DESKTOP");
    qputenv("XDG_CURRENT_DESKTOP", desktop.toUtf8());
    const auto restore = qScopeGuard([&] { qputenv("XDG_CURRENT_DESKTOP", desktopBefore); });
    m_store->setScreenshots(stored);
    if (!store)
        m_store.reset();
    kt::FakePortal portal(
        {.picture = m_source, .folder = m_pictures, .log = log(), .asks = store ? QStringLiteral("allow") : QString()});
    QVERIFY(portal.running());
    TScreenDC::Get()->Prepare(QStringLiteral("x11:2a0000c"));
    portalSynced();
    if (asked) {
        QTRY_COMPARE_WITH_TIMEOUT(portal.requests().size(), 1, kt::WaitTimeoutMs);
        QCOMPARE(portal.requests().first().section(QLatin1Char(' '), 0, 0), QStringLiteral("x11:2a0000c"));
        // Its picture is not kept.
        QTRY_COMPARE_WITH_TIMEOUT(QDir(m_pictures).entryList(QDir::Files), QStringList(), kt::WaitTimeoutMs);
    } else {
        QCOMPARE(portal.requests(), QStringList());
    }
    if (!store) {
        m_store = std::make_unique<kt::PermissionStore>();
        QVERIFY(m_store->running());
    } else if (stored.isEmpty() && asked) {
        QCOMPARE(m_store->screenshots(), QStringLiteral("yes"));
    }
}

// An error with a remedy asks; "Ja" runs the remedy, whose own error is shown.
void TestPortal::guardAsksToMend_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("remedyFails");
    QTest::newRow("Ja: mended") << "Ja" << false;
    QTest::newRow("Nein: left as it is") << "Nein" << false;
    QTest::newRow("Ja, and the remedy fails: its error shown") << "Ja" << true;
}

void TestPortal::guardAsksToMend()
{
    QFETCH(QString, answer);
    QFETCH(bool, remedyFails);
    bool mended = false;
    const QString question = QStringLiteral("Etwas fehlt.\n\nSoll Kachelfang es anlegen?");
    const QList<kt::Box> boxes = kt::answerBoxes(
        [&] {
            Application->Guard([&] {
                throw Exception(question, [&] {
                    mended = true;
                    if (remedyFails)
                        throw Exception(msg::FolderCreate.arg(QStringLiteral("/x")));
                });
            });
        },
        {kt::clickButton(answer)});
    QVERIFY(!boxes.isEmpty());
    QCOMPARE(boxes.first().text, question); // no full stop after the question mark
    QCOMPARE(boxes.first().buttons, (QStringList{QStringLiteral("&Ja"), QStringLiteral("&Nein")}));
    QCOMPARE(boxes.first().icon, int(QMessageBox::Critical));
    QCOMPARE(mended, answer == QLatin1String("Ja"));
    QCOMPARE(boxes.size(), remedyFails ? 2 : 1);
    if (remedyFails)
        QCOMPARE(boxes.last().text, msg::FolderCreate.arg(QStringLiteral("/x")));
}

void TestPortal::noPortal()
{
    QVERIFY(!portal::Available());
    QCOMPARE(TScreenDC::Get()->Unavailable(), msg::ScreenNoAccess);
    TBitmap bitmap;
    QCOMPARE(failure([&] { TScreenDC::Get()->CopyTo(bitmap, 0, 0, 10, 10); }).message, msg::ScreenNoPortal);
}

void TestPortal::noAnswer()
{
    kt::FakePortal portal({.folder = m_pictures, .silent = true});
    QVERIFY(portal.running());
    QVERIFY(portal::Available());
    QCOMPARE(TScreenDC::Get()->Unavailable(), QString());
    QCOMPARE(int(portal::Take(QString(), 500).outcome), int(portal::Outcome::NoAnswer));
}

KF_TEST_MAIN_ON_OWN_BUS(TestPortal)
#include "tst_portal.moc"
