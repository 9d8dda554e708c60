// The built program on a Wayland desktop whose compositor it cannot ask
// itself, as on GNOME and KDE Plasma: the screen comes only through the
// desktop portal. Run in a sway session without a portal
// (scripts/with-sway.sh -n), the program started without WAYLAND_DISPLAY;
// tests/support/fake_portal plays the portal of a desktop that asks the user,
// and xdg-desktop-portal's permission store holds what the user answered.
#include "base/Exceptions.h"
#include "TestSupport.h"

#include <QDir>
#include <QTemporaryDir>
#include <memory>

class TestBlackboxPortal : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void portal_data();
    void portal();
    void deniedAskedAgain();
    void noPortal();
};

void TestBlackboxPortal::initTestCase()
{
    if (qEnvironmentVariableIsEmpty("SWAYSOCK") || qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        QFAIL("not in a sway session: run under scripts/with-sway.sh -n");
}

void TestBlackboxPortal::portal_data()
{
    QTest::addColumn<uint>("answer");
    QTest::addColumn<QString>("stored"); // in the permission store; "none": no store
    QTest::addColumn<bool>("askedAtStart");
    QTest::addColumn<QString>("currentDesktop");
    QTest::newRow("allowed: the picture, and no file left") << 0u << "none" << true << "GNOME";
    QTest::newRow("refused: an error, the clipboard as it was") << 2u << "none" << true << "GNOME";
    QTest::newRow("nothing stored: asked at start, for the control window") << 0u << "" << true << "GNOME";
    QTest::newRow("allowed before: no screenshot at start") << 0u << "yes" << false << "GNOME";
    QTest::newRow("a desktop that never asks: no screenshot at start") << 0u << "none" << false << "KDE";
}

void TestBlackboxPortal::portal()
{
    QFETCH(uint, answer);
    QFETCH(QString, stored);
    QFETCH(bool, askedAtStart);
    QFETCH(QString, currentDesktop);
    QTemporaryDir home;
    const QString pictures = QDir(home.path()).filePath(QStringLiteral("Pictures"));
    QVERIFY(QDir(home.path()).mkpath(QStringLiteral("Pictures")));
    // The desktop's picture at scale 2: twice the root window's pixels each way.
    const QImage desktop = kt::pattern(QSize(2048, 1536));
    const QString source = QDir(home.path()).filePath(QStringLiteral("desktop.png"));
    QVERIFY(desktop.save(source));
    std::unique_ptr<kt::PermissionStore> store;
    if (stored != QLatin1String("none")) {
        store = std::make_unique<kt::PermissionStore>();
        QVERIFY(store->running());
        store->setScreenshots(stored);
    }
    // With a store, a desktop that asks the user (GNOME), who allows.
    kt::FakePortal portal({.answer = answer,
                           .picture = source,
                           .folder = pictures,
                           .log = QDir(home.path()).filePath(QStringLiteral("requests")),
                           .asks = store ? QStringLiteral("allow") : QString()});
    QVERIFY(portal.running());

    kt::putText(QStringLiteral("vorher"));
    kt::Program program;
    QVERIFY(program.start({QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("HOME=") + home.path(),
                           QStringLiteral("XDG_CURRENT_DESKTOP=") + currentDesktop},
                          true));
    const xcb_window_t control = kt::xWaitWindow(QStringLiteral("Screenshot"));
    QVERIFY2(control, qPrintable(program.errors()));
    // Asked in advance, while the control window is in front, so that a
    // desktop can put its question to the user; that picture is not kept.
    if (askedAtStart) {
        QVERIFY2(QTest::qWaitFor([&] { return portal.requests().size() == 1; }, kt::WaitTimeoutMs),
                 qPrintable(program.errors()));
        QCOMPARE(portal.requests().first().section(QLatin1Char(' '), 0, 0), QStringLiteral("x11:%1").arg(control, 0, 16));
        if (store)
            QCOMPARE(portal.requests().first().section(QLatin1Char(' '), 2), QStringLiteral("asked"));
        QTRY_COMPARE_WITH_TIMEOUT(QDir(pictures).entryList(QDir::Files), QStringList(), kt::WaitTimeoutMs);
    }

    QTRY_COMPARE_WITH_TIMEOUT(kt::xActiveWindow(), control, kt::WaitTimeoutMs);
    // The markers at their places; their outer corners frame the picture.
    QTRY_COMPARE_WITH_TIMEOUT(kt::swayOuter(QStringLiteral("Links oben")).topLeft(), QPoint(217, 252),
                              kt::WaitTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(kt::swayOuter(QStringLiteral("rechts unten")).topLeft(), QPoint(379, 334),
                              kt::WaitTimeoutMs);
    const QRect rect(kt::swayOuter(QStringLiteral("Links oben")).topLeft(), kt::swayOuter(QStringLiteral("rechts unten")).bottomRight());
    kt::xKey(QStringLiteral("Return")); // "Vorschau" has the focus
    if (answer == 0) {
        QVERIFY(QTest::qWaitFor([] {
            return kt::clipboard(QStringLiteral("TARGETS")).contains("image/png");
        }, kt::WaitTimeoutMs));
        QImage picture;
        QVERIFY(picture.loadFromData(kt::clipboard(QStringLiteral("image/png")), "PNG"));
        // in the desktop's physical pixels
        QCOMPARE(picture, desktop.copy(QRect(rect.topLeft() * 2, rect.size() * 2)));
        // The capture itself asks no question: the answer is stored.
        QCOMPARE(portal.requests().size(), askedAtStart ? 2 : 1);
        QCOMPARE(portal.requests().last().section(QLatin1Char(' '), 2), QStringLiteral("-"));
        QCOMPARE(QDir(pictures).entryList(QDir::Files), QStringList());
    } else {
        QVERIFY(kt::xWaitWindow(QStringLiteral("kachelfang")));
        QVERIFY(kt::xWaitWindow(QStringLiteral("Vorschau")));
        QCOMPARE(kt::clipboard(QStringLiteral("UTF8_STRING")), QByteArray("vorher"));
        QVERIFY(QFile::exists(source)); // named in a refusal: not the program's to remove
    }
    QVERIFY(program.running());
}

// A desktop (GNOME) that has stored a no: nothing is asked at start, the
// capture says so and offers to ask again; "Ja" asks for the window in front,
// and once the user allows, the next capture gives the picture.
void TestBlackboxPortal::deniedAskedAgain()
{
    QTemporaryDir home;
    const QString pictures = QDir(home.path()).filePath(QStringLiteral("Pictures"));
    QVERIFY(QDir(home.path()).mkpath(QStringLiteral("Pictures")));
    const QString source = QDir(home.path()).filePath(QStringLiteral("desktop.png"));
    QImage desktop(1024, 768, QImage::Format_RGB32);
    desktop.fill(qRgb(10, 200, 30));
    QVERIFY(desktop.save(source));
    kt::PermissionStore store;
    QVERIFY(store.running());
    store.setScreenshots(QStringLiteral("no"));
    kt::FakePortal portal({.picture = source,
                           .folder = pictures,
                           .log = QDir(home.path()).filePath(QStringLiteral("requests")),
                           .asks = QStringLiteral("allow")});
    QVERIFY(portal.running());

    kt::putText(QStringLiteral("vorher"));
    kt::Program program;
    QVERIFY(program.start({QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("HOME=") + home.path()}, true));
    const xcb_window_t control = kt::xWaitWindow(QStringLiteral("Screenshot"));
    QVERIFY2(control, qPrintable(program.errors()));
    QTRY_COMPARE_WITH_TIMEOUT(kt::xActiveWindow(), control, kt::WaitTimeoutMs);
    kt::xKey(QStringLiteral("Return")); // "Vorschau"
    const xcb_window_t box = kt::xWaitWindow(QStringLiteral("kachelfang"));
    QVERIFY(box);
    const xcb_window_t preview = kt::xWaitWindow(QStringLiteral("Vorschau"));
    QVERIFY(preview);
    // One request, the capture's, refused at once without a question.
    QCOMPARE(portal.requests(), QStringList{QStringLiteral("- - -")});
    QTRY_COMPARE_WITH_TIMEOUT(kt::xActiveWindow(), box, kt::WaitTimeoutMs);
    kt::xKey(QStringLiteral("Return")); // "Ja"
    QTRY_COMPARE_WITH_TIMEOUT(portal.requests().size(), 2, kt::WaitTimeoutMs);
    // Asked again, for the window of ours in front.
    QCOMPARE(portal.requests().last().section(QLatin1Char(' '), 2), QStringLiteral("asked"));
    QCOMPARE(portal.requests().last().section(QLatin1Char(' '), 0, 0), QStringLiteral("x11:%1").arg(preview, 0, 16));
    QTRY_COMPARE_WITH_TIMEOUT(store.screenshots(), QStringLiteral("yes"), kt::WaitTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(QDir(pictures).entryList(QDir::Files), QStringList(), kt::WaitTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(kt::xFindWindows(QStringLiteral("kachelfang")).isEmpty(), kt::WaitTimeoutMs);
    QCOMPARE(kt::clipboard(QStringLiteral("UTF8_STRING")), QByteArray("vorher"));
    QVERIFY(program.running());
}

// Without a portal the program says at start that it cannot read the screen,
// and the capture says so again; the clipboard stays as it was.
void TestBlackboxPortal::noPortal()
{
    kt::putText(QStringLiteral("vorher"));
    kt::Program program;
    QVERIFY(program.start({QStringLiteral("WAYLAND_DISPLAY")}, true));
    QVERIFY(kt::xWaitWindow(QStringLiteral("kachelfang")));
    // (the box may be up before this process has read the program's standard error)
    QTRY_VERIFY_WITH_TIMEOUT(program.errors().contains(msg::ScreenNoAccess), kt::WaitTimeoutMs);
    QVERIFY(kt::xFindWindows(QStringLiteral("Screenshot")).isEmpty()); // the message comes first
    kt::xKey(QStringLiteral("Return"));
    const xcb_window_t control = kt::xWaitWindow(QStringLiteral("Screenshot"));
    QVERIFY(control);
    QTRY_COMPARE_WITH_TIMEOUT(kt::xActiveWindow(), control, kt::WaitTimeoutMs);
    kt::xKey(QStringLiteral("Return"));
    QVERIFY(kt::xWaitWindow(QStringLiteral("Vorschau")));
    QVERIFY(kt::xWaitWindow(QStringLiteral("kachelfang")));
    QCOMPARE(kt::clipboard(QStringLiteral("UTF8_STRING")), QByteArray("vorher"));
}

KF_TEST_MAIN(TestBlackboxPortal)
#include "tst_blackbox_portal.moc"
