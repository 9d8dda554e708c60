// "Größe verändern" and "Ursprüngliches Bild": the percentage as typed, the new
// size, the stretched picture, its limits, and the picture from the clipboard.
#include "Startup.h"
#include "clipboard/Clipboard.h"
#include "screen/Screen.h"
#include "base/SysUtils.h"
#include "TestSupport.h"

#include <QBuffer>
#include <QDir>
#include <QInputDialog>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QTemporaryDir>

namespace {

// A picture of the screen's format: white with a black 1-pixel grid every 4 pixels.
TBitmap fixture(int w, int h)
{
    TBitmap b;
    b.setSize(w, h);
    // img refers to the bitmap's own image, so the fill and the pixels set below land in b without
    // being assigned back.
    QImage &img = b.Image();
    img.fill(Qt::white);
    // Row 0 and column 0 are black too: 8 x 8 has black lines at 0 and 4 and white 3 x 3 blocks
    // between. In an indexed picture setPixel takes a palette index instead of a colour, hence the
    // two values.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (x % 4 == 0 || y % 4 == 0)
                img.setPixel(x, y, img.format() == QImage::Format_Indexed8 ? 0 : qRgb(0, 0, 0));
    return b;
}

// Puts the control back to (2, 2) before giving it the picture, so that a case does not inherit
// the position an earlier one left behind.
void setPicture(const TBitmap &b)
{
    Form4->Image1->setLeft(2);
    Form4->Image1->setTop(2);
    Form4->Image1->setPicture(b);
}

// Answers the input box with the text, or cancels it when the text is null.
std::function<void(QWidget *)> answer(const QString &text)
{
    // The text is captured by value, because the returned function runs after answer() has ended.
    // A failed QVERIFY leaves the lambda, not the test function that started the box.
    return [text](QWidget *w) {
        auto *box = qobject_cast<QInputDialog *>(w);
        QVERIFY(box);
        // Null and empty differ: QString() cancels the box, while "" is typed in and confirmed
        // with OK.
        if (text.isNull()) {
            box->reject();
            return;
        }
        box->findChild<QLineEdit *>()->setText(text);
        kt::clickButton(QStringLiteral("OK"))(w);
    };
}

// Runs "Größe verändern" with the answer; returns the error box shown, if any.
kt::Box scale(const QString &text)
{
    // The first box is the input box, which the single responder answers; a second one exists if
    // the scaling failed. Without it the caller gets a default Box and tests its seen flag.
    const QList<kt::Box> boxes = kt::answerBoxes([] { Form4->Greverndern1->trigger(); }, {answer(text)});
    return boxes.size() > 1 ? boxes[1] : kt::Box();
}

// Size of the picture, not of the control showing it. The two part ways after scaling to 0, where
// the picture is empty and the control keeps its old size.
QSize pictureSize()
{
    return {Form4->Image1->Picture().Width(), Form4->Image1->Picture().Height()};
}

// Runs the xclip tool on the clipboard selection: "-i" in args stores the input, "-o" returns what
// the tool prints. If the tool cannot start, the result is an empty string.
QString xclip(const QStringList &args, const QByteArray &input = {})
{
    QProcess p;
    p.start(QStringLiteral("xclip"), QStringList{"-selection", "clipboard"} + args);
    p.write(input);
    // The end of input tells xclip that the data is complete; without it a storing call would go
    // on reading until the timeout.
    p.closeWriteChannel();
    p.waitForFinished(kt::WaitTimeoutMs);
    return QString::fromUtf8(p.readAllStandardOutput());
}

} // namespace

// Qt Test runs the slots in the order declared, feeding each from its _data slot if it has one.
// All cases share Form4 and the clipboard, and noPictureScalesWhite has to come before the first
// setPicture, since it needs a control without a picture.
class TestResize : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void noPictureScalesWhite();
    void conversion_data();
    void conversion();
    void inputBox();
    void newSize_data();
    void newSize();
    void stretchedPixels();
    void hundredPercentKeepsEveryPixel();
    void emptyPicture();
    void limits_data();
    void limits();
    void restoreAfterCapture();
    void restoreFromAnotherProgram_data();
    void restoreFromAnotherProgram();

private:
    QTemporaryDir m_dir;
};

void TestResize::initTestCase()
{
    CreateForms();
    // The cases are those of markers at their designed 112 pixels; where the
    // window manager needs more for a marker's title, it starts wider.
    Form2->setWidth(112);
    Form3->setWidth(112);
    Application->ShowMainForm();
    QVERIFY(QTest::qWaitForWindowActive(Form1, kt::WaitTimeoutMs));
    // The cases trigger the preview's actions directly, and emptyPicture grabs what it paints, so
    // it is shown here without a capture having taken place.
    Form4->Show();
    QVERIFY(QTest::qWaitForWindowExposed(Form4, kt::WaitTimeoutMs));
}

void TestResize::noPictureScalesWhite()
{
    // Before any capture the control still has its designed size, 145 x 209.
    QVERIFY(!Form4->Image1->HasPicture());
    QVERIFY(!scale(QStringLiteral("50")).seen);
    QCOMPARE(pictureSize(), QSize(72, 104)); // 72.5 and 104.5: halves to even
    // In RGB32 a pixel reads back with full alpha, as qRgb builds it, whatever format the screen
    // has.
    const QImage img = Form4->Image1->Picture().Image().convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            QCOMPARE(img.pixel(x, y), qRgb(255, 255, 255));
}

// Each text has two expected numbers, one for a system with a decimal point and one for a decimal
// comma. 100 stands where the text does not convert under that separator.
void TestResize::conversion_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("withPoint");
    QTest::addColumn<double>("withComma");
    QTest::newRow("50") << "50" << 50.0 << 50.0;
    QTest::newRow("blanks around") << " 50 " << 50.0 << 50.0;
    QTest::newRow("plus sign") << "+50" << 50.0 << 50.0;
    QTest::newRow("minus sign") << "-50" << -50.0 << -50.0;
    QTest::newRow("comma") << "50,5" << 100.0 << 50.5;
    QTest::newRow("point") << "50.5" << 50.5 << 100.0;
    QTest::newRow("exponent") << "1e2" << 100.0 << 100.0;
    QTest::newRow("exponent with sign") << "1E+2" << 100.0 << 100.0;
    QTest::newRow("negative exponent") << "5e-1" << 0.5 << 0.5;
    QTest::newRow("letters") << "abc" << 100.0 << 100.0;
    QTest::newRow("empty") << "" << 100.0 << 100.0;
    // One character too many spoils the whole text: the result is the default 100, not the 50 in
    // front of the sign.
    QTest::newRow("percent sign") << "50%" << 100.0 << 100.0;
    // With a decimal point this is the number 1. With a decimal comma the point is not accepted as
    // a grouping sign, so the default applies.
    QTest::newRow("thousands separator") << "1.000" << 1.0 << 100.0;
    QTest::newRow("beyond double") << "1e400" << 100.0 << 100.0;
    QTest::newRow("two separators") << "1.2.3" << 100.0 << 100.0;
    QTest::newRow("sign alone") << "-" << 100.0 << 100.0;
    QTest::newRow("exponent without digits") << "5e" << 100.0 << 100.0;
}

void TestResize::conversion()
{
    QFETCH(QString, text);
    QFETCH(double, withPoint);
    QFETCH(double, withComma);
    // The separator comes from the system the test runs on, so one run checks one of the two
    // columns.
    const bool comma = QLocale::system().decimalPoint() == QLatin1String(",");
    // TextToFloat yields no value for text it cannot convert, and value_or supplies the 100 that
    // the input box offers as its preset.
    QCOMPARE(TextToFloat(text).value_or(100), comma ? withComma : withPoint);
}

void TestResize::inputBox()
{
    setPicture(fixture(40, 20));
    QString caption, prompt, preset, selected;
    int maxLength = 0;
    QString typed;
    // The box is gone once answerBoxes returns, so the responder copies its properties into the
    // locals, which are compared afterwards.
    kt::answerBoxes([] { Form4->Greverndern1->trigger(); }, {[&](QWidget *w) {
                        auto *box = qobject_cast<QInputDialog *>(w);
                        auto *edit = box->findChild<QLineEdit *>();
                        caption = box->windowTitle();
                        prompt = box->labelText();
                        preset = edit->text();
                        selected = edit->selectedText();
                        maxLength = edit->maxLength();
                        edit->clear();
                        // 300 key strokes against a limit of 255 show that typing stops at the
                        // limit; setText would not exercise the keyboard path.
                        QTest::keyClicks(edit, QString(300, QLatin1Char('5')));
                        typed = edit->text();
                        QTest::keyClick(edit, Qt::Key_Escape); // any way but OK gives the default back
                    }});
    QCOMPARE(caption, QStringLiteral("Vergrößern Verkleinern"));
    QCOMPARE(prompt, QStringLiteral("Um welchen Prozentsatz"));
    QCOMPARE(preset, QStringLiteral("100"));
    QCOMPARE(selected, QStringLiteral("100"));
    QCOMPARE(maxLength, 255);
    QCOMPARE(typed.size(), 255);
    // Still 40 x 20 although 255 fives stood in the field: Escape made it 100 percent.
    QCOMPARE(pictureSize(), QSize(40, 20));
    // Enter confirms.
    kt::answerBoxes([] { Form4->Greverndern1->trigger(); }, {[](QWidget *w) {
                        auto *edit = w->findChild<QLineEdit *>();
                        edit->setText(QStringLiteral("50"));
                        QTest::keyClick(edit, Qt::Key_Return);
                    }});
    QCOMPARE(pictureSize(), QSize(20, 10));
}

void TestResize::newSize_data()
{
    QTest::addColumn<QSize>("before");
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<QSize>("after");
    // 5 * 0.5 = 2.5 goes to 2 and 7 * 0.5 = 3.5 goes to 4, the even neighbour in both cases.
    QTest::newRow("5 x 7 at 50: halves to even") << QSize(5, 7) << QStringList{"50"} << QSize(2, 4);
    // The first pass gives 5, the second 2.5 and hence 2, because it starts from the rounded
    // picture.
    QTest::newRow("10 at 50 twice, each rounded") << QSize(10, 10) << QStringList{"50", "50"} << QSize(2, 2);
    QTest::newRow("400 x 300 at 200") << QSize(400, 300) << QStringList{"200"} << QSize(800, 600);
    // The null string takes the cancelling branch of answer(), which counts as 100 percent.
    QTest::newRow("cancelled: 100") << QSize(30, 20) << QStringList{QString()} << QSize(30, 20);
    QTest::newRow("no number: 100") << QSize(30, 20) << QStringList{"abc"} << QSize(30, 20);
    QTest::newRow("exponent") << QSize(30, 20) << QStringList{"1E+1"} << QSize(3, 2);
}

void TestResize::newSize()
{
    QFETCH(QSize, before);
    QFETCH(QStringList, answers);
    QFETCH(QSize, after);
    setPicture(fixture(before.width(), before.height()));
    // The answers are applied one after another, each to the result of the one before.
    for (const QString &a : answers)
        QVERIFY(!scale(a).seen);
    QCOMPARE(pictureSize(), after);
    // The control follows the picture's new size, while its top left corner stays where setPicture
    // put it.
    QCOMPARE(Form4->Image1->size(), after);
    QCOMPARE(Form4->Image1->pos(), QPoint(2, 2));
    QCOMPARE(Form4->Image1->Picture().Format(), Screen->PixelFormat());
}

void TestResize::stretchedPixels()
{
    // A black column every 4 pixels: halved, every kept column has merged a black one.
    setPicture(fixture(8, 8));
    QVERIFY(!scale(QStringLiteral("50")).seen);
    const QImage img = Form4->Image1->Picture().Image().convertToFormat(QImage::Format_RGB32);
    QCOMPARE(img.size(), QSize(4, 4));
    // Target column x stands for source columns 2x and 2x + 1: column 2 takes 4 and 5, of which 4
    // is black, column 1 takes 2 and 3, both white. Rows behave alike. The mask drops the alpha
    // byte.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            QCOMPARE(img.pixel(x, y) & 0xFFFFFF, (x % 2 == 0 || y % 2 == 0) ? 0u : 0xFFFFFFu);
    // Enlarged, pixels repeat.
    setPicture(fixture(8, 8));
    QVERIFY(!scale(QStringLiteral("300")).seen);
    const QImage big = Form4->Image1->Picture().Image().convertToFormat(QImage::Format_RGB32);
    QCOMPARE(big.size(), QSize(24, 24));
    // Row 5 comes from source row 5 / 3 = 1, which lies between the black rows, so only the
    // columns decide: x from 0 to 2 and from 12 to 14 are black.
    for (int x = 0; x < 24; ++x)
        QCOMPARE(big.pixel(x, 5) & 0xFFFFFF, (x / 3) % 4 == 0 ? 0u : 0xFFFFFFu);
}

void TestResize::hundredPercentKeepsEveryPixel()
{
    const TBitmap original = fixture(37, 23);
    setPicture(original);
    Form4->Image1->setLeft(-50); // as if scrolled: the position plays no part
    QVERIFY(!scale(QStringLiteral("100")).seen);
    // Comparing whole images covers size and format as well as the pixels.
    QCOMPARE(Form4->Image1->Picture().Image(), original.Image());
    Form4->Image1->setLeft(2);
}

void TestResize::emptyPicture()
{
    setPicture(fixture(400, 300));
    QVERIFY(!scale(QStringLiteral("0")).seen);
    QVERIFY(Form4->Image1->Picture().Empty());
    QCOMPARE(Form4->Image1->size(), QSize(400, 300)); // the control keeps its size
    const QImage shown = Form4->centralWidget()->grab().toImage();
    // (100, 100) lies inside the 400 x 300 control at (2, 2), so red there means that the control
    // painted nothing.
    QCOMPARE(QColor(shown.pixel(100, 100)), QColor(Qt::red)); // only the red background
    // Scaled again, the empty picture gives a white one of the new size.
    QVERIFY(!scale(QStringLiteral("10")).seen);
    // An empty picture has no size to scale, so the control's 400 x 300 is the base: 10 percent
    // gives 40 x 30.
    QCOMPARE(pictureSize(), QSize(40, 30));
    // 0.1 % of 400 is 0.4, hence 0: as empty as with 0
    setPicture(fixture(400, 300));
    QVERIFY(!scale(QStringLiteral("1e-1")).seen);
    QVERIFY(Form4->Image1->Picture().Empty());
    QCOMPARE(Form4->Image1->size(), QSize(400, 300));
}

void TestResize::limits_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("message");
    // 1024 * 1e16 = 1.024e19 exceeds the largest signed 64-bit integer, about 9.22e18.
    QTest::newRow("64-bit overflow") << "1e18" << "Ungültige Gleitkommaoperation.";
    QTest::newRow("negative percentage") << "-50" << "Ungültige Bildgröße.";
    // A factor of 1000 asks for 1,024,000 x 768,000 pixels, which is some 786 thousand million.
    QTest::newRow("more than the memory") << "100000" << "Systemressourcen erschöpft.";
    // 1024 * 1e10 = 1.024e13 still fits 64 bits but no longer 32; the user sees the same message
    // as for lack of memory.
    QTest::newRow("beyond 32 bits") << "1e12" << "Systemressourcen erschöpft.";
}

void TestResize::limits()
{
    // This local hides the helper answer() within the function; scale() still uses the helper to
    // type the text.
    QFETCH(QString, answer);
    QFETCH(QString, message);
    const TBitmap original = fixture(1024, 768);
    setPicture(original);
    const kt::Box box = scale(answer);
    QVERIFY(box.seen);
    QCOMPARE(box.text, message);
    QCOMPARE(box.icon, int(QMessageBox::Critical));
    // A refused scaling must leave both the picture and the control as they were.
    QCOMPARE(Form4->Image1->Picture().Image(), original.Image());
    QCOMPARE(Form4->Image1->size(), QSize(1024, 768));
}

void TestResize::restoreAfterCapture()
{
    Form4->Zurck1Click(nullptr);
    Form2->setLeft(217);
    Form2->setTop(252);
    Form3->setLeft(379);
    Form3->setTop(334);
    QVERIFY(!kt::answerBox([] { Form1->BvorschauClick(nullptr); }).seen);
    const QImage captured = Form4->Image1->Picture().Image();
    // The capture runs from Form2's top left corner to Form3's bottom right one: 379 + 112 - 217 =
    // 274 wide and 334 + 27 - 252 = 109 high. It therefore depends on the marker width set in
    // initTestCase.
    QCOMPARE(captured.size(), QSize(274, 109));
    // Right after the capture: the same picture again.
    QVERIFY(!kt::answerBox([] { Form4->UrsprnglichesBild1->trigger(); }).seen);
    QCOMPARE(Form4->Image1->Picture().Image(), captured);
    // After shrinking and after a scaling to 0 it brings the capture back.
    QVERIFY(!scale(QStringLiteral("50")).seen);
    // The capture can come back because scaling changes the shown picture and leaves the clipboard
    // alone.
    QVERIFY(!kt::answerBox([] { Form4->UrsprnglichesBild1->trigger(); }).seen);
    QCOMPARE(Form4->Image1->Picture().Image(), captured);
    QVERIFY(!scale(QStringLiteral("0")).seen);
    QVERIFY(!kt::answerBox([] { Form4->UrsprnglichesBild1->trigger(); }).seen);
    QCOMPARE(Form4->Image1->Picture().Image(), captured);
    QCOMPARE(Form4->Image1->geometry(), QRect(2, 2, 274, 109));
}

// An empty message marks a type that must load; otherwise it is the error expected. An empty
// format leaves the plain text "Hallo" as the data.
void TestResize::restoreFromAnotherProgram_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("format"); // Qt's writer, or "" for text
    QTest::addColumn<QString>("message");
    QTest::newRow("PNG") << "image/png" << "PNG" << "";
    QTest::newRow("BMP") << "image/bmp" << "BMP" << "";
    QTest::newRow("JPEG") << "image/jpeg" << "JPG" << "";
    QTest::newRow("text") << "text/plain" << "" << "Format der Zwischenablage wird nicht unterstützt.";
    QTest::newRow("UTF-8 text") << "UTF8_STRING" << "" << "Format der Zwischenablage wird nicht unterstützt.";
}

void TestResize::restoreFromAnotherProgram()
{
    QFETCH(QString, type);
    QFETCH(QString, format);
    QFETCH(QString, message);
    // 20 x 10 differs from the 33 x 17 offered on the clipboard, so a replaced picture and a kept
    // one can be told apart.
    const TBitmap before = fixture(20, 10);
    setPicture(before);
    QByteArray data = "Hallo";
    QImage picture(33, 17, QImage::Format_RGB32);
    picture.fill(qRgb(0, 0, 255));
    if (!format.isEmpty()) {
        QBuffer buffer(&data);
        data.clear();
        buffer.open(QIODevice::WriteOnly);
        QVERIFY(picture.save(&buffer, qPrintable(format)));
    }
    xclip({"-t", type, "-i"}, data);
    // In X the owner of the selection serves the data on request, and ownership changes
    // asynchronously. TARGETS lists the types on offer, so the test goes on once the new type is
    // there.
    QTRY_VERIFY_WITH_TIMEOUT(xclip({"-t", "TARGETS", "-o"}).contains(type), kt::WaitTimeoutMs);
    const kt::Box box = kt::answerBox([] { Form4->UrsprnglichesBild1->trigger(); });
    if (message.isEmpty()) {
        QVERIFY2(!box.seen, qPrintable(box.text));
        QCOMPARE(pictureSize(), QSize(33, 17));
        QCOMPARE(Form4->Image1->size(), QSize(33, 17));
        QCOMPARE(Form4->Image1->Picture().Format(), Screen->PixelFormat());
        const QImage got = Form4->Image1->Picture().Image().convertToFormat(QImage::Format_RGB32);
        // The margins allow for JPEG, which does not keep colours exactly, and for a screen format
        // with fewer colour levels.
        QVERIFY(qBlue(got.pixel(16, 8)) > 240 && qRed(got.pixel(16, 8)) < 16);
    } else {
        // Text on the clipboard brings the error and leaves the earlier picture in place.
        QCOMPARE(box.text, message);
        QCOMPARE(Form4->Image1->Picture().Image(), before.Image());
    }
    // Reading never changes the clipboard.
    QVERIFY(xclip({"-t", "TARGETS", "-o"}).contains(type));
}

KF_TEST_MAIN(TestResize)
#include "tst_resize.moc"
