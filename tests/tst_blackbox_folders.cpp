// The built program where the temporary or the runtime folder named in the
// environment does not exist: it runs, and makes no folder outside the user's
// own, neither at the file system's root nor the missing one itself.
#include "TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

class TestBlackboxFolders : public QObject {
    Q_OBJECT
private slots:
    void missingFolders_data();
    void missingFolders();
};

void TestBlackboxFolders::missingFolders_data()
{
    QTest::addColumn<QString>("tmp");     // below a temporary folder; empty: not set
    QTest::addColumn<QString>("runtime");
    QTest::newRow("TMPDIR missing, no XDG_RUNTIME_DIR") << "tmp" << "";
    QTest::newRow("XDG_RUNTIME_DIR missing") << "" << "run";
    QTest::newRow("both missing, and the runtime folder's parent") << "tmp" << "gone/run";
}

void TestBlackboxFolders::missingFolders()
{
    QFETCH(QString, tmp);
    QFETCH(QString, runtime);
    QTemporaryDir parent;
    auto variable = [&](const QString &name, const QString &folder) {
        return folder.isEmpty() ? name : name + QLatin1Char('=') + parent.filePath(folder);
    };
    const QStringList rootBefore = QDir(QStringLiteral("/")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    kt::Program program;
    QVERIFY(program.start({variable(QStringLiteral("TMPDIR"), tmp), variable(QStringLiteral("XDG_RUNTIME_DIR"), runtime)}));
    QVERIFY(kt::xWaitWindow(QStringLiteral("Screenshot")));
    QVERIFY(program.running());
    program.kill();
    QStringList made;
    for (const QString &entry : QDir(QStringLiteral("/")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
        if (!rootBefore.contains(entry))
            made << entry;
    for (const QString &entry : made)
        if (entry.startsWith(QLatin1String("runtime-")))
            QDir(QStringLiteral("/")).rmdir(entry); // leave the machine as it was
    QCOMPARE(made, QStringList());
    QCOMPARE(QDir(parent.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
}

KF_TEST_MAIN(TestBlackboxFolders)
#include "tst_blackbox_folders.moc"
