// The preview's menu "Datei": back to marking and saving through the dialog.
#include "Startup.h"
#include "screen/Screen.h"
#include "TestSupport.h"

#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QTemporaryDir>
#include <QUrl>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// QDir::home() follows HOME, which initTestCase() points at the temporary folder, so this names
// the right place only once that has run.
QString pictures()
{
    return QDir::home().filePath(QStringLiteral("Pictures"));
}

// The colour tells the place: red is x * 8, green y * 8, blue 0x80, so pixel (12, 6) is (96, 48,
// 128). qRgb keeps the low eight bits, so the pattern repeats after 32 pixels in a larger picture
// such as the 200 x 100 one in saveErrors().
TBitmap fixture(int w, int h)
{
    TBitmap b;
    b.setSize(w, h);
    QImage &img = b.Image();
    // In an indexed image setPixel takes a place in the colour table instead of a colour, hence
    // the chequerboard of 0 and 1 for that format.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.setPixel(x, y, img.format() == QImage::Format_Indexed8 ? uint((x + y) % 2) : qRgb(x * 8, y * 8, 0x80));
    return b;
}

// Types the name into the save dialog and confirms it.
void typeAndConfirm(QWidget *dialog, const QString &name)
{
    // Found by the name Qt's own file dialog gives its line edit; a native dialog would have no
    // such child. A failed QVERIFY leaves only this helper, and the caller runs on.
    auto *edit = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    QVERIFY(edit);
    edit->setText(name);
    // The key is handled before keyClick returns, so the dialog has already acted on the name when
    // the caller goes on; dialogKeepsNothing() reads the new folder straight afterwards.
    QTest::keyClick(edit, Qt::Key_Return);
}

// Makes a responder for saveWith(). It copies both strings, since it runs only when the dialog is
// up. An empty filter leaves the dialog's own choice of file type.
std::function<void(QWidget *)> saveAs(const QString &name, const QString &filter = QString())
{
    return [name, filter](QWidget *dialog) {
        if (!filter.isEmpty()) {
            auto *files = qobject_cast<QFileDialog *>(dialog);
            QVERIFY(files && files->nameFilters().contains(filter));
            files->selectNameFilter(filter); // as a choice in the file type list
        }
        // The name comes last: confirming it ends the choice, and the file type decides the
        // extension of a bare name ("bild" becomes bild.png under the PNG filter).
        typeAndConfirm(dialog, name);
    };
}

// Triggers the menu entry and hands the boxes that come up to the responders in turn. The result
// lists the boxes in order, the file dialog first. A box beyond the last responder is listed too:
// emptyPictureIsRefused() gives one responder and expects two boxes.
QList<kt::Box> saveWith(QList<std::function<void(QWidget *)>> responders)
{
    return kt::answerBoxes([] { Form4->Speichern1->trigger(); }, responders);
}

// A file that is missing or cannot be opened reads as empty, just like an empty one, so compare
// with contents that are not empty.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Replaces what the file held. The bytes are flushed when f goes out of scope, so a readAll()
// after the call sees them.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

} // namespace

// The tests share the global forms and one home folder, and Qt Test runs them in the order
// declared here. That order matters: a picture set by one test stays in the preview for the next,
// and dialogSetUpAtEachUse() and save() expect no stray files in the pictures folder, while the
// later error tests leave voll.bmp there.
class TestPreview : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    // Runs before each test and also before each data row of save() and saveErrors().
    void init();
    // Has to stay ahead of the others: it needs a preview that was not given a picture yet, and
    // the tests after it set one.
    void noPictureWritesNothing();
    void backToMarking();
    void dialogSetUpAtEachUse();
    void dialogKeepsNothing();
    void save_data();
    void save();
    void createQuestionKeepsDialogOpen();
    void saveErrors_data();
    void saveErrors();
    void emptyPictureIsRefused();
    void longPathsElided();
    void linkPlantedWhileAskedIsNotFollowed();

private:
    // The home folder for the whole run; it is deleted with its contents when the test object
    // goes.
    QTemporaryDir m_home;
};

// The environment is set before CreateForms(), so that the forms and the dialogs they open find
// the temporary home and not the user's own.
void TestPreview::initTestCase()
{
    qputenv("HOME", m_home.path().toLocal8Bit());
    // Set as well as HOME, because a value inherited from the session would take precedence over
    // .config in the home folder.
    qputenv("XDG_CONFIG_HOME", QDir(m_home.path()).filePath(QStringLiteral(".config")).toLocal8Bit());
    QVERIFY(QDir(m_home.path()).mkpath(QStringLiteral("Pictures")));
    CreateForms();
    // The cases are those of markers at their designed 112 pixels; where the
    // window manager needs more for a marker's title, it starts wider.
    Form2->setWidth(112);
    // Both markers get the same fixed width because backToMarking() works out the captured width
    // from it.
    Form3->setWidth(112);
    Application->ShowMainForm();
    QVERIFY(QTest::qWaitForWindowActive(Form1, kt::WaitTimeoutMs));
}

// Puts the windows as they are while a picture is previewed, whatever the test before left open:
// only Form4 shows. The wait makes sure it is on the screen before a menu entry is triggered.
void TestPreview::init()
{
    Form1->Hide();
    Form2->Hide();
    Form3->Hide();
    Form4->Show();
    QVERIFY(QTest::qWaitForWindowExposed(Form4, kt::WaitTimeoutMs));
}

void TestPreview::noPictureWritesNothing()
{
    QVERIFY(!Form4->Image1->HasPicture());
    // The create question is answered with "Ja", so a missing file afterwards is due to the
    // missing picture and not to a refusal.
    const QList<kt::Box> boxes = saveWith({saveAs(QStringLiteral("nichts")), kt::clickButton(QStringLiteral("Ja"))});
    QCOMPARE(boxes.size(), 2); // the dialog and its create question, nothing after
    QVERIFY(!QFile::exists(QDir(pictures()).filePath(QStringLiteral("nichts.bmp"))));
}

// Goes from the preview back to the markers and then captures again. The 10 pixel picture set here
// differs in width from the one captured at the end, which tells the old picture from the new.
void TestPreview::backToMarking()
{
    Form2->setLeft(100);
    Form2->setTop(110);
    Form3->setLeft(300);
    Form3->setTop(320);
    Form4->Image1->setPicture(fixture(10, 10));
    Form4->Zurck1->trigger();
    QVERIFY(!Form4->isVisible());
    // Asks the X server and not Qt, and polls, because the window manager maps and places windows
    // some time after the call that shows them.
    QTRY_VERIFY_WITH_TIMEOUT(kt::xViewable(xcb_window_t(Form3->winId())), kt::WaitTimeoutMs);
    QCOMPARE(QPoint(Form2->Left(), Form2->Top()), QPoint(100, 110));
    QCOMPARE(QPoint(Form3->Left(), Form3->Top()), QPoint(300, 320));
    QTRY_COMPARE_WITH_TIMEOUT(kt::xFrame(xcb_window_t(Form3->winId())).topLeft(), QPoint(300, 320), kt::WaitTimeoutMs);
    // A window missing from the list ranks -1, so the comparison below cannot hold until both
    // markers are listed.
    const auto rank = [](TForm *f) { return kt::xStacking().indexOf(xcb_window_t(f->winId())); };
    QTRY_VERIFY_WITH_TIMEOUT(rank(Form3) > rank(Form2) && rank(Form2) > rank(Form1), kt::WaitTimeoutMs);
    QVERIFY(Form1->isVisible());
    QCOMPARE(Form4->Image1->Picture().Width(), 10); // the picture stays
    QCOMPARE(Form1->BTimer->Caption(), QStringLiteral("Timer"));
    // A new capture brings the preview back with the new picture.
    QVERIFY(!kt::answerBox([] { Form1->BvorschauClick(nullptr); }).seen);
    QVERIFY(Form4->isVisible());
    // From the left edge of Form2 at 100 to the right edge of Form3 at 300 + 112 = 412: 312
    // pixels.
    QCOMPARE(Form4->Image1->Picture().Width(), 300 + 112 - 100);
}

// Opens the dialog twice. The first use changes folder and name before it cancels, so the second
// would show anything carried over.
void TestPreview::dialogSetUpAtEachUse()
{
    Form4->Image1->setPicture(fixture(5, 5));
    for (int use = 0; use < 2; ++use) {
        QString directory, name, suffix, title;
        QStringList filters;
        // Starts as the opposite of what is expected, so the check below fails if the responder
        // did not get to read the option.
        bool overwriteQuestion = true;
        const QList<kt::Box> boxes = saveWith({[&](QWidget *w) {
                                               auto *dialog = qobject_cast<QFileDialog *>(w);
                                               QVERIFY(dialog);
                                               directory = dialog->directory().absolutePath();
                                               name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->text();
                                               suffix = dialog->defaultSuffix();
                                               filters = dialog->nameFilters();
                                               title = dialog->windowTitle();
                                               overwriteQuestion = !dialog->testOption(QFileDialog::DontConfirmOverwrite);
                                               // wander off and type something, then cancel
                                               dialog->setDirectory(QDir::tempPath());
                                               dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->setText("x");
                                               // Cancelling brings up a further box, "Nicht
                                               // gespeichert", which the second responder closes.
                                               dialog->reject();
                                           },
                                           kt::clickButton(QStringLiteral("OK"))});
        QCOMPARE(directory, pictures());
        QCOMPARE(name, QString());
        QCOMPARE(suffix, QStringLiteral("bmp"));
        QCOMPARE(filters, (QStringList{QStringLiteral("Bitmap-Dateien (*.bmp)"), QStringLiteral("PNG-Bilder (*.png)")}));
        QCOMPARE(title, QStringLiteral("Speichern unter"));
        // The dialog must not ask before it replaces a file; save() relies on this where it
        // expects a single box for an existing file.
        QVERIFY(!overwriteQuestion);
        QCOMPARE(boxes.size(), 2);
        QCOMPARE(boxes[1].text, QStringLiteral("Nicht gespeichert"));
        QCOMPARE(boxes[1].icon, int(QMessageBox::NoIcon));
    }
    QCOMPARE(QDir(pictures()).entryList(QDir::Files), QStringList());
}

// Looks for remembered state in both directions: settings planted beforehand must not show in the
// dialog, and what the user does in it must reach neither the next use nor the settings file.
void TestPreview::dialogKeepsNothing()
{
    // What another Qt program, or an earlier run, left in the user's settings.
    const QDir config(qEnvironmentVariable("XDG_CONFIG_HOME"));
    QVERIFY(config.mkpath(QStringLiteral(".")));
    const QString settings = config.filePath(QStringLiteral("QtProject.conf"));
    const QByteArray earlier = "[FileDialog]\nhistory=file:///tmp\nlastVisited=file:///tmp\n"
                               "shortcuts=file:///tmp\nviewMode=List\n";
    writeFile(settings, earlier);
    const QString sub = QDir(pictures()).filePath(QStringLiteral("Unterordner"));
    // The folder must exist: typing the name of an existing folder makes the dialog enter it
    // instead of taking the name for a file to save.
    QVERIFY(QDir().mkpath(sub));
    Form4->Image1->setPicture(fixture(5, 5));
    for (int use = 0; use < 2; ++use) {
        QString directory, name, wandered;
        QStringList history;
        QList<QUrl> sidebar;
        // No view mode has this value, so it cannot pass for the default if the responder did not
        // run.
        int viewMode = -1;
        const QList<kt::Box> boxes = saveWith({[&](QWidget *w) {
                                               auto *dialog = qobject_cast<QFileDialog *>(w);
                                               directory = dialog->directory().absolutePath();
                                               name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->text();
                                               history = dialog->history();
                                               sidebar = dialog->sidebarUrls();
                                               viewMode = dialog->viewMode();
                                               // wander off as a user does: into a folder by typing
                                               // its name, another view
                                               typeAndConfirm(w, QStringLiteral("Unterordner"));
                                               wandered = dialog->directory().absolutePath();
                                               dialog->setViewMode(QFileDialog::List);
                                               dialog->reject();
                                           },
                                           kt::clickButton(QStringLiteral("OK"))});
        QCOMPARE(boxes.size(), 2);
        // Makes sure the dialog really moved; otherwise the second round would start in the right
        // folder without proving anything.
        QCOMPARE(wandered, sub);
        QCOMPARE(directory, pictures());
        QCOMPARE(name, QString());
        QCOMPARE(viewMode, int(QFileDialog::Detail)); // Qt's default
        // /tmp would come from the planted settings, the subfolder from the round before.
        QVERIFY2(!history.contains(QStringLiteral("/tmp")) && !history.contains(sub), qPrintable(history.join(' ')));
        QVERIFY(!sidebar.contains(QUrl::fromLocalFile(QStringLiteral("/tmp"))));
    }
    // Nothing was written for the next run.
    QCOMPARE(readAll(settings), earlier);
    // Hidden entries are listed too, so a settings file under another name or a leftover lock file
    // would also show.
    QCOMPARE(config.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{QStringLiteral("QtProject.conf")});
    QFile::remove(settings);
    QDir(sub).removeRecursively();
}

void TestPreview::save_data()
{
    // %1 stands for another folder than the one the dialog starts in.
    QTest::addColumn<QString>("typed");
    // Relative to the home folder, so that a row can name a file in Pictures or in Ablage, the
    // folder put in for %1.
    QTest::addColumn<QString>("file"); // in the home folder
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QString>("filter"); // chosen in the dialog; empty: the first
    QTest::newRow("name without extension gets .bmp") << "bild" << "Pictures/bild.bmp" << false << QString();
    QTest::newRow("another extension is kept") << "bild.txt" << "Pictures/bild.txt" << false << QString();
    QTest::newRow("existing file replaced without a question") << "alt.bmp" << "Pictures/alt.bmp" << true << QString();
    QTest::newRow("full path") << "%1/voll" << "Ablage/voll.bmp" << false << QString();
    QTest::newRow("spaces") << "mein Bild" << "Pictures/mein Bild.bmp" << false << QString();
    QTest::newRow("double quotes in a full path are part of the name")
        << "%1/my \"c\" picture.bmp" << "Ablage/my \"c\" picture.bmp" << false << QString();
    // A file dialog may read quoted names as a list of several files. Here the whole text has to
    // come through as one name, quotes included, with the extension added at its end.
    QTest::newRow("several quoted names are one name") << "\"a\" \"b\"" << "Pictures/\"a\" \"b\".bmp" << false << QString();
    QTest::newRow("one quoted name is that name with its quotes") << "\"c\"" << "Pictures/\"c\".bmp" << false << QString();
    QTest::newRow("quoted name of an existing file, replaced as itself")
        << "%1/\"a\" \"b\".bmp" << "Ablage/\"a\" \"b\".bmp" << true << QString();
    // The dot in x.y belongs to the folder and must not count as an extension of "bild", which
    // therefore still gets .bmp.
    QTest::newRow("folder with a dot, name without one") << "%1/x.y/bild" << "Ablage/x.y/bild.bmp" << false << QString();
    const QString png = QStringLiteral("PNG-Bilder (*.png)");
    QTest::newRow("name with .png gets a PNG") << "bild.png" << "Pictures/bild.png" << false << QString();
    QTest::newRow("PNG chosen: name without extension gets .png") << "bild" << "Pictures/bild.png" << false << png;
    QTest::newRow("PNG chosen: existing PNG replaced") << "alt" << "Pictures/alt.png" << true << png;
    // A typed extension outweighs the chosen file type, which only serves names without one.
    QTest::newRow("PNG chosen: name with .bmp stays a BMP") << "bild.bmp" << "Pictures/bild.bmp" << false << png;
}

// Each row saves a 13 x 7 picture under the typed name, reads the file back by its bytes and
// checks that no other file in either folder was touched.
void TestPreview::save()
{
    QFETCH(QString, typed);
    QFETCH(QString, file);
    QFETCH(bool, exists);
    QFETCH(QString, filter);
    const QDir home(m_home.path());
    const QString other = home.filePath(QStringLiteral("Ablage"));
    // Makes Ablage along the way, as mkpath creates the missing parents too.
    QVERIFY(QDir(other).mkpath(QStringLiteral("x.y")));
    const QString path = home.filePath(file);
    // What a wrong reading of the name would hit, in both folders.
    QStringList untouched;
    for (const QString &folder : {pictures(), other})
        for (const QString &name : QStringList{"a.bmp", "b.bmp", "c.bmp", "a", "b", "c"}) {
            // With the typed name "a" "b", for instance, a dialog that split it would write to
            // a.bmp or b.bmp and destroy the text put there. No row may expect one of these names
            // as its own file.
            untouched << QDir(folder).filePath(name);
            writeFile(untouched.last(), "nicht anfassen");
        }
    QFile::remove(path);
    if (exists)
        writeFile(path, QByteArray(5000, 'x'));
    const TBitmap picture = fixture(13, 7);
    Form4->Image1->setPicture(picture);
    QList<std::function<void(QWidget *)>> responders{saveAs(typed.contains("%1") ? typed.arg(other) : typed, filter)};
    // Only a new file brings up the create question. With an existing one a second box would be an
    // error, and the count below would show it.
    if (!exists)
        responders << kt::clickButton(QStringLiteral("Ja"));
    const QList<kt::Box> boxes = saveWith(responders);
    QCOMPARE(boxes.size(), exists ? 1 : 2); // nothing on success
    if (!exists) {
        QVERIFY(boxes[1].text.contains(QStringLiteral("Soll die Datei erstellt werden?")));
        // The question's first line is the full path that will be written, so this checks how the
        // typed name was read before the file itself is looked at.
        QVERIFY2(boxes[1].text.startsWith(path + QLatin1Char('\n')), qPrintable(boxes[1].text));
    }
    const QByteArray bytes = readAll(path);
    const bool png = path.endsWith(QLatin1String(".png"));
    QImage read;
    if (png) {
        // The eight bytes each PNG file starts with, so the format is checked by content and not
        // just by the extension.
        QVERIFY(bytes.startsWith("\x89PNG\r\n\x1a\n"));
        QVERIFY(read.loadFromData(bytes, "PNG"));
    } else {
        QVERIFY(bytes.startsWith("BM"));
        // A BMP holds its bits per pixel in bytes 28 and 29, low byte first: 32 and 0 give 32.
        // Without uchar a byte from 0x80 up would become negative and spoil the sum.
        const int bpp = uchar(bytes[28]) | uchar(bytes[29]) << 8;
        QCOMPARE(bpp, Screen->PixelFormat() == QImage::Format_RGB16 ? 16 : 32);
        QVERIFY(read.loadFromData(bytes, "BMP"));
    }
    QCOMPARE(read.size(), QSize(13, 7));
    // The expected colour comes from the picture and not from the formula in fixture(), because a
    // 16 bit image has already rounded it.
    const QImage expected = picture.Image().convertToFormat(QImage::Format_RGB32);
    // (12, 6) is the last pixel of 13 x 7, so rows that are shifted, flipped or cut short show up
    // here. The mask drops the top byte, which holds no colour in RGB32.
    QCOMPARE(read.convertToFormat(QImage::Format_RGB32).pixel(12, 6) & 0xFFFFFF, expected.pixel(12, 6) & 0xFFFFFF);
    // Nothing else was written, in either folder.
    for (const QString &name : untouched) {
        QCOMPARE(readAll(name), QByteArray("nicht anfassen"));
        QFile::remove(name);
    }
    QFile::remove(path);
    // The expected file and the decoys are gone by now, so anything still listed, such as a
    // temporary file, was left by the save.
    for (const QString &folder : {pictures(), other})
        QCOMPARE(QDir(folder).entryList(QDir::Files), QStringList());
}

void TestPreview::createQuestionKeepsDialogOpen()
{
    Form4->Image1->setPicture(fixture(4, 4));
    const QString path = QDir(pictures()).filePath(QStringLiteral("neu.bmp"));
    // Becomes null if the dialog is deleted, so the check after "Nein" does not touch a dead
    // widget.
    QPointer<QWidget> dialog;
    bool openAfterNo = false;
    const QList<kt::Box> boxes = saveWith({[&](QWidget *w) {
                                           dialog = w;
                                           typeAndConfirm(w, QStringLiteral("neu"));
                                       },
                                       [&](QWidget *question) {
                                           kt::clickButton(QStringLiteral("Nein"))(question);
                                           // The dialog gets control back only after the question
                                           // has closed, which cannot happen inside this
                                           // responder. The delay lets that finish before the
                                           // dialog is looked at and the name typed again.
                                           QTimer::singleShot(200, [&] {
                                               openAfterNo = dialog && dialog->isVisible();
                                               QVERIFY(!QFile::exists(path));
                                               typeAndConfirm(dialog, QStringLiteral("neu"));
                                           });
                                       },
                                       kt::clickButton(QStringLiteral("Ja"))});
    QVERIFY(openAfterNo);
    // The dialog, the question answered "Nein" and the one answered "Ja"; a dialog closed and
    // opened anew would add a fourth.
    QCOMPARE(boxes.size(), 3);
    QVERIFY(QFile::exists(path));
    QFile::remove(path);
}

void TestPreview::saveErrors_data()
{
    QTest::addColumn<QString>("typed");
    // The largest file the process may write, in bytes; 0 sets no limit. It also tells
    // saveErrors() whether the file is new and the create question has to be answered.
    QTest::addColumn<qint64>("sizeLimit");
    QTest::addColumn<QString>("message");
    // /proc takes no new files, not even from root, so the row works whichever user runs the
    // tests.
    QTest::newRow("folder that cannot be written") << "/proc/kachelfang.bmp" << qint64(0)
                                                   << "Datei /proc/kachelfang.bmp kann nicht erstellt werden.";
    QTest::newRow("disk full part-way") << "voll.bmp" << qint64(2000) << "Stream-Write-Fehler.";
}

void TestPreview::saveErrors()
{
    QFETCH(QString, typed);
    QFETCH(qint64, sizeLimit);
    QFETCH(QString, message);
    // Even at 16 bits a pixel this takes 200 * 100 * 2 = 40000 bytes, far above the limit of 2000,
    // so the write breaks off part-way.
    Form4->Image1->setPicture(fixture(200, 100));
    const QString existing = QDir(pictures()).filePath(QStringLiteral("voll.bmp"));
    writeFile(existing, QByteArray(100, 'k'));
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    if (sizeLimit) {
        // By default this signal ends the process when a file grows past the limit. Ignored, it
        // lets the write fail with an error that the program can report.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = old;
        // Only the soft limit goes down; the hard one stays as copied from old, so that an
        // ordinary user may raise the soft one again.
        small.rlim_cur = rlim_t(sizeLimit);
        setrlimit(RLIMIT_FSIZE, &small);
    }
    QList<std::function<void(QWidget *)>> responders{saveAs(typed)};
    if (!sizeLimit)
        responders << kt::clickButton(QStringLiteral("Ja"));
    const QList<kt::Box> boxes = saveWith(responders);
    // Put back before the first check, because a failing check returns at once and would leave the
    // limit in force for the tests that follow.
    setrlimit(RLIMIT_FSIZE, &old);
    QVERIFY(!boxes.isEmpty());
    QCOMPARE(boxes.last().text, message);
    QCOMPARE(boxes.last().icon, int(QMessageBox::Critical));
    QCOMPARE(readAll(existing), QByteArray(100, 'k')); // the old file is as it was
    // The limit strikes in the middle of writing, so this would also find a half-written file
    // under another name.
    QCOMPARE(QDir(pictures()).entryList(QDir::Files), QStringList{QStringLiteral("voll.bmp")}); // nothing left behind
    QVERIFY(Form4->isVisible());
}

void TestPreview::emptyPictureIsRefused()
{
    // A bitmap without size is not the same as no picture: it brings an error message, whereas
    // noPictureWritesNothing() expects none.
    Form4->Image1->setPicture(TBitmap());
    const QString existing = QDir(pictures()).filePath(QStringLiteral("voll.bmp"));
    writeFile(existing, QByteArray(100, 'k'));
    const QList<kt::Box> boxes = saveWith({saveAs(QStringLiteral("voll.bmp"))});
    // The dialog and the error: the file exists, so there is no create question in between.
    QCOMPARE(boxes.size(), 2);
    QCOMPARE(boxes[1].text, QStringLiteral("Das Bild ist leer und wurde nicht gespeichert."));
    QCOMPARE(readAll(existing), QByteArray(100, 'k'));
}

// A name far wider than the screen: the question and the error keep the
// path's start and its file name, and stay on the screen.
void TestPreview::longPathsElided()
{
    Form4->Image1->setPicture(fixture(4, 4));
    const QString name = QStringLiteral("bild-vom-strand.bmp");
    // The folder's name has 29 * 8 = 232 characters, still within the 255 that Linux file systems
    // commonly allow, so it is the missing folder and not the length that makes the save fail.
    const QString path = QDir(pictures()).filePath(QStringLiteral("Urlaubsbilder_aus_dem_Sommer_").repeated(8)
                                                   + QLatin1Char('/') + name); // a folder that does not exist
    // (no hyphen or space in it, where a line could break)
    const QList<kt::Box> boxes = saveWith({saveAs(path), kt::clickButton(QStringLiteral("Ja"))});
    QCOMPARE(boxes.size(), 3);
    // Assumes a test display of 1024 x 768; on another size the check below would measure against
    // the wrong edges.
    const QRect screen(0, 0, 1024, 768);
    // Box 0 is the file dialog; 1 is the question and 2 the error.
    for (int i : {1, 2})
        QVERIFY2(screen.contains(boxes[i].frame),
                 qPrintable(QStringLiteral("%1 box at %2,%3 %4x%5").arg(i).arg(boxes[i].frame.x()).arg(boxes[i].frame.y())
                                .arg(boxes[i].frame.width()).arg(boxes[i].frame.height())));
    const QString question = boxes[1].text, error = boxes[2].text;
    QVERIFY2(question.endsWith(QStringLiteral("\nDiese Datei ist nicht vorhanden.\nSoll die Datei erstellt werden?")),
             qPrintable(question));
    const QString shown = question.section(QLatin1Char('\n'), 0, 0);
    // Both boxes must shorten the path in the same way, so the error is compared with the first
    // line of the question.
    QCOMPARE(error, QStringLiteral("Datei %1 kann nicht erstellt werden.").arg(shown));
    QVERIFY2(shown.startsWith(pictures() + QStringLiteral("/Urlaub")) && shown.endsWith(QLatin1Char('/') + name)
                 && shown.contains(QStringLiteral("…")) && shown.size() < path.size(),
             qPrintable(shown));
}

// While the question whether to create the file is open, someone else puts a
// link by that name into a sticky folder that everyone may write: the save must
// not write where the link points.
void TestPreview::linkPlantedWhileAskedIsNotFollowed()
{
    if (::geteuid() != 0)
        QSKIP("only root can plant a link of another user");
    Form4->Image1->setPicture(fixture(4, 4));
    const QString open = QDir(m_home.path()).filePath(QStringLiteral("offen"));
    QVERIFY(QDir().mkpath(open));
    // Set by chmod because the mode of a new folder is cut by the umask, which would usually take
    // away the right of others to write.
    QCOMPARE(::chmod(QFile::encodeName(open).constData(), 01777), 0);
    const QString victim = QDir(m_home.path()).filePath(QStringLiteral("wichtig"));
    writeFile(victim, "nicht anfassen");
    const QString path = open + QStringLiteral("/bild.bmp");
    const QList<kt::Box> boxes = saveWith({saveAs(path), [&](QWidget *question) {
                                               // By now the dialog has found the path free and
                                               // asked whether to create it, so the link appears
                                               // between that check and the write.
                                               QVERIFY(QFile::link(victim, path));
                                               // lchown changes the owner of the link itself; chown
                                               // would follow it and give away the target instead.
                                               QCOMPARE(::lchown(QFile::encodeName(path).constData(), 4321, 4321), 0);
                                               // Clicked last, as the save goes on once the
                                               // question is answered and the link must be in place
                                               // by then.
                                               kt::clickButton(QStringLiteral("Ja"))(question);
                                           }});
    QCOMPARE(boxes.size(), 3);
    QCOMPARE(boxes[2].text, QStringLiteral("Datei %1 kann nicht erstellt werden.").arg(path));
    QCOMPARE(readAll(victim), QByteArray("nicht anfassen"));
    // The link must still be there and point to the same file: the save may neither write through
    // it nor replace it.
    QCOMPARE(QFileInfo(path).symLinkTarget(), victim);
    // Removes the link and not the file it points to, which is why the target needs its own call.
    QFile::remove(path);
    QFile::remove(victim);
}

KF_TEST_MAIN(TestPreview)
#include "tst_preview.moc"
