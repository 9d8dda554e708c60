// Which file is the portal's own for a request, and so removed after it: only
// a regular file of ours with one name, new in the pictures folder or, where
// the file system keeps birth times, born since the request; never a link, a
// folder, another user's file or a file born before.
#include "screen/PortalFile.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <ctime>
#include <unistd.h>

class TestPortalFile : public QObject {
    Q_OBJECT
private slots:
    void made_data();
    void made();
};

void TestPortalFile::made_data()
{
    QTest::addColumn<QString>("place"); // pictures, elsewhere, inside (a folder in pictures), new pictures
    QTest::addColumn<QString>("kind");  // file, link, second name, folder, foreign
    QTest::addColumn<bool>("bornBefore");
    QTest::addColumn<bool>("birthTimes");
    QTest::addColumn<bool>("made");
    QTest::newRow("elsewhere, born before the request") << "elsewhere" << "file" << true << true << false;
    QTest::newRow("in the pictures folder, a new link to a new file") << "pictures" << "link" << false << true << false;
    QTest::newRow("elsewhere, a new link to a new file") << "elsewhere" << "link" << false << true << false;
    QTest::newRow("in the pictures folder, a new file with a second name")
        << "pictures" << "second name" << false << true << false;
    QTest::newRow("elsewhere, a new file with a second name") << "elsewhere" << "second name" << false << true << false;
    QTest::newRow("in the pictures folder, a new folder") << "pictures" << "folder" << false << true << false;
    QTest::newRow("in the pictures folder, another user's new file") << "pictures" << "foreign" << false << true << false;
    QTest::newRow("elsewhere, another user's new file") << "elsewhere" << "foreign" << false << true << false;
    // Only the pictures folder itself was listed: below it, the birth time tells.
    QTest::newRow("in a folder in the pictures folder, new, with birth times")
        << "inside" << "file" << false << true << true;
    QTest::newRow("in a folder in the pictures folder, new, without birth times")
        << "inside" << "file" << false << false << false;
    QTest::newRow("in a pictures folder made since, new, with birth times")
        << "new pictures" << "file" << false << true << true;
    QTest::newRow("in a pictures folder made since, new, without birth times")
        << "new pictures" << "file" << false << false << false;
}

void TestPortalFile::made()
{
    QFETCH(QString, place);
    QFETCH(QString, kind);
    QFETCH(bool, bornBefore);
    QFETCH(bool, birthTimes);
    QFETCH(bool, made);
    if (kind == QLatin1String("foreign") && ::geteuid() != 0)
        QSKIP("only root can give a file to another user");
    const QTemporaryDir home;
    QVERIFY(home.isValid());
    const QDir dir(home.path());
    const QString pictures = dir.filePath(QStringLiteral("Pictures"));
    const QString inside = QDir(pictures).filePath(QStringLiteral("Urlaub"));
    if (place != QLatin1String("new pictures"))
        QVERIFY(QDir().mkpath(inside));
    const QString folder = place == QLatin1String("elsewhere") ? home.path()
                           : place == QLatin1String("inside")  ? inside
                                                               : pictures;
    const QString path = QDir(folder).filePath(QStringLiteral("Screenshot_20240511_142530.png"));
    const QString target = dir.filePath(QStringLiteral("target.png"));
    const auto make = [&] {
        if (!QDir().mkpath(folder))
            return false;
        if (kind == QLatin1String("folder"))
            return QDir().mkdir(path);
        if (kind == QLatin1String("link"))
            return QFile(target).open(QIODevice::WriteOnly) && QFile::link(target, path);
        if (!QFile(path).open(QIODevice::WriteOnly))
            return false;
        if (kind == QLatin1String("second name"))
            return ::link(QFile::encodeName(path).constData(), QFile::encodeName(target).constData()) == 0;
        if (kind == QLatin1String("foreign"))
            return ::chown(QFile::encodeName(path).constData(), 65534, 65534) == 0;
        return true;
    };
    if (bornBefore) {
        QVERIFY(make());
        // A file born in the same tick of the file system's clock counts as
        // new: this one must be older than that.
        timespec then{};
        clock_gettime(CLOCK_REALTIME_COARSE, &then);
        QVERIFY(QTest::qWaitFor(
            [&] {
                timespec now{};
                clock_gettime(CLOCK_REALTIME_COARSE, &now);
                return now.tv_sec != then.tv_sec || now.tv_nsec != then.tv_nsec;
            },
            kt::WaitTimeoutMs));
    }
    const portal::Before snapshot(pictures, birthTimes);
    if (!bornBefore)
        QVERIFY(make());
    QCOMPARE(snapshot.Made(path), made);
}

KF_TEST_MAIN(TestPortalFile)
#include "tst_portalfile.moc"
