// "Größe verändern" with any text typed into its input box, run through the
// handler itself (TForm4::kleinerClick) in the locale the fuzzer runs in
// (LC_ALL=C.UTF-8 reads '.', de_DE.UTF-8 reads ','). Every outcome is one of
// the defined ones: the picture at the new size (the old size when the text is
// no number), or "Ungültige Gleitkommaoperation", "Ungültige Bildgröße",
// "Systemressourcen erschöpft." with the picture unchanged; and no picture past
// our limit is ever made (libFuzzer's limit on one allocation catches it).
#include "forms/TestHooks.h"
#include "base/Exceptions.h"
#include "FuzzSupport.h"
#include "Unit4.h"

#include <QApplication>
#include <QRegularExpression>
#include <cfenv>
#include <climits>
#include <clocale>
#include <cmath>
#include <optional>

namespace {

TForm4 *form = nullptr;
QString typed;
QChar separator;
QList<TBitmap> pictures;

// The box holds at most 255 characters.
QString answer(const QString &)
{
    return typed.left(255);
}

// The percentage as the box's rules read the text, worked out apart from the
// program's conversion: blanks, a sign, digits with at most one separator,
// an exponent; nothing else, and nothing beyond double.
std::optional<double> percentOf(const QString &text)
{
    static const QRegularExpression number(
        QStringLiteral("^ *([+-]?)([0-9]*)(?:%1([0-9]*))?(?:[eE]([+-]?[0-9]+))? *\\z")
            .arg(QRegularExpression::escape(QString(separator))));
    const QRegularExpressionMatch m = number.match(text);
    if (!m.hasMatch() || m.captured(2).size() + m.captured(3).size() == 0)
        return std::nullopt;
    QByteArray c = (m.captured(1) + m.captured(2) + QLatin1Char('.') + m.captured(3)).toLatin1();
    if (m.capturedLength(4))
        c += 'e' + m.captured(4).toLatin1();
    static const locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", locale_t(nullptr));
    const double p = strtod_l(c.constData(), nullptr, cLocale);
    if (std::isinf(p))
        return std::nullopt;
    return p;
}

struct Expected {
    QString error; // empty: the picture takes the size
    int width = 0, height = 0;
};

Expected expect(int W, int H, double p)
{
    // size × p / 100 in extended precision, to the nearest integer, halves to even
    // (the default rounding mode), which must fit 64 bits.
    long double rounded[2];
    const int sizes[2] = {W, H};
    for (int i = 0; i < 2; ++i) {
        rounded[i] = std::nearbyint(static_cast<long double>(sizes[i]) * static_cast<long double>(p) / 100.0L);
        if (!(std::fabs(rounded[i]) < 9223372036854775808.0L || rounded[i] == -9223372036854775808.0L))
            return {msg::InvalidFloatOp};
    }
    if (rounded[0] < 0 || rounded[1] < 0)
        return {QStringLiteral("Ungültige Bildgröße")};
    if (rounded[0] > INT_MAX || rounded[1] > INT_MAX)
        return {msg::OutOfResources};
    const qint64 w = qint64(rounded[0]), h = qint64(rounded[1]);
    const qint64 rowBytes = w * 4; // the screen's 32 bits a pixel
    if (w > 16777215 || h > 16777215 || rowBytes * h > TBitmap::MaxBytes())
        return {msg::OutOfResources};
    return {{}, int(w), int(h)};
}

TBitmap picture(QImage::Format format, int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgb(x * 40 % 256, y * 30 % 256, (x ^ y) * 20 % 256));
    TBitmap b;
    b.setImage(image.convertToFormat(format));
    return b;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzz::Start(argc, argv);
    static int qtArgc = 1;
    static char name[] = "fuzz_resize_percent";
    static char *qtArgv[] = {name, nullptr};
    new QApplication(qtArgc, qtArgv); // reads the locale from the environment
    std::setlocale(LC_NUMERIC, "");
    separator = QLatin1Char(*std::localeconv()->decimal_point);
    std::fprintf(stderr, "fuzz_resize_percent: decimal separator '%c'\n", char(separator.unicode()));
    SetInputBoxAnswer(answer);
    form = new TForm4;
    pictures << picture(QImage::Format_RGB32, 5, 7) << picture(QImage::Format_RGB16, 37, 23);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    typed = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const double p = percentOf(typed.left(255)).value_or(100);
    for (const TBitmap &original : pictures) {
        form->Image1->setPicture(original);
        const int W = form->Image1->Width(), H = form->Image1->Height();
        const Expected want = expect(W, H, p);
        QString error;
        try {
            form->kleinerClick(nullptr);
        } catch (const Exception &e) {
            error = e.Message();
        }
        FUZZ_CHECK(error == want.error, "%s of %dx%d at %.17g %%: \"%s\", expected \"%s\"",
                   qPrintable(typed.left(80)), W, H, p, qPrintable(error), qPrintable(want.error));
        const TBitmap &now = form->Image1->Picture();
        if (!error.isEmpty()) {
            FUZZ_CHECK(now.Image().constBits() == original.Image().constBits(), "the picture changed on an error");
            continue;
        }
        FUZZ_CHECK(now.Width() == want.width && now.Height() == want.height, "%dx%d, expected %dx%d",
                   now.Width(), now.Height(), want.width, want.height);
        if (now.Empty())
            continue;
        fuzz::CheckConsistent(now.Image());
        if (want.width == W && want.height == H) {
            const QImage same = original.Image().convertToFormat(now.Format());
            FUZZ_CHECK(fuzz::SamePicture(now.Image(), same), "the same size changed pixels");
        }
    }
    return 0;
}
