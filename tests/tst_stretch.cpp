// The stretching copy behind "Größe verändern" (repeat when enlarging, AND of the
// merged pixel values when shrinking) and the arithmetic of the new size.
#include "base/Exceptions.h"
#include "bitmap/Stretch.h"
#include "TestSupport.h"

#include <QRandomGenerator>
#include <cfloat>
#include <cmath>
#include <functional>
#include <optional>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// Raw pixel values of one format for the letters used in the rows below:
// W white, K black, A and B two colours, C their AND, D and E two more colours.
struct Palette {
    uint w, k, a, b, c, d, e;
};

Palette valuesOf(QImage::Format f)
{
    switch (f) {
    case QImage::Format_RGB32:
        return {0xFFFFFFFF, 0xFF000000, 0xFFF0A05A, 0xFF3CC3FF, 0xFF30805A, 0xFF123456, 0xFF654321};
    case QImage::Format_RGB30: // 10 bits a channel; the top two bits as Qt or as the X server leave them
        return {0xFFFFFFFF, 0x00000000, 0xEA5FC55E, 0xF5A43EB3, 0xE0040412, 0x12335702, 0xD9643801};
    case QImage::Format_BGR888:
        return {0xFFFFFF, 0x000000, 0xF0A05A, 0x3CC3FF, 0x30805A, 0x123456, 0x654321};
    case QImage::Format_RGB16:
        return {0xFFFF, 0x0000, 0xF0A5, 0x3CC3, 0x3081, 0x1234, 0x6543};
    default: // palette indices
        return {0xFF, 0x00, 0xA6, 0x3B, 0x22, 0x12, 0x65};
    }
}

QList<uint> pixels(QImage::Format f, const QString &letters)
{
    const Palette p = valuesOf(f);
    QList<uint> out;
    for (QChar ch : letters) {
        switch (ch.unicode()) {
        case 'W': out << p.w; break;
        case 'K': out << p.k; break;
        case 'A': out << p.a; break;
        case 'B': out << p.b; break;
        case 'C': out << p.c; break;
        case 'D': out << p.d; break;
        case 'E': out << p.e; break;
        default: break; // blanks separate rows for the reader
        }
    }
    return out;
}

int bytesPerPixel(QImage::Format f)
{
    return QImage::toPixelFormat(f).bitsPerPixel() / 8;
}

// Any 256 distinct colours: only the indices take part in the AND.
QList<QRgb> grayRamp()
{
    QList<QRgb> table;
    for (int i = 0; i < 256; ++i)
        table << qRgb(i, 255 - i, i / 2);
    return table;
}

QImage makeImage(QImage::Format f, QSize size, const QList<uint> &values)
{
    QImage img(size, f);
    if (f == QImage::Format_Indexed8)
        img.setColorTable(grayRamp());
    const int bpp = bytesPerPixel(f);
    for (int y = 0; y < size.height(); ++y) {
        uchar *line = img.scanLine(y);
        for (int x = 0; x < size.width(); ++x) {
            const uint v = values[y * size.width() + x];
            std::memcpy(line + x * bpp, &v, size_t(bpp)); // little endian: the low bytes
        }
    }
    return img;
}

QList<uint> valuesOf(const QImage &img)
{
    const int bpp = bytesPerPixel(img.format());
    QList<uint> out;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            uint v = 0;
            std::memcpy(&v, img.constScanLine(y) + x * bpp, size_t(bpp));
            out << v;
        }
    return out;
}

// A target as the caller may hand it over: allocated, its content left over.
QImage freshTarget(QImage::Format f, QSize size)
{
    QImage t(size, f);
    t.fill(0); // an implementation that ANDs into the target would now see zeros
    return t;
}

// The rule written out plainly: the source indices each target index is made of.
std::vector<std::vector<int>> groups(int s, int d)
{
    std::vector<std::vector<int>> g(static_cast<size_t>(d));
    if (d >= s) {
        for (qint64 i = 0; i < d; ++i)
            g[size_t(i)].push_back(int(i * s / d));
    } else {
        for (qint64 i = 0; i < s; ++i)
            g[size_t(i * d / s)].push_back(int(i));
    }
    return g;
}

QList<uint> reference(const QList<uint> &source, QSize from, QSize to)
{
    const auto cols = groups(from.width(), to.width());
    const auto rows = groups(from.height(), to.height());
    QList<uint> out;
    for (int y = 0; y < to.height(); ++y)
        for (int x = 0; x < to.width(); ++x) {
            uint v = ~0u;
            for (int sy : rows[size_t(y)])
                for (int sx : cols[size_t(x)])
                    v &= source[sy * from.width() + sx];
            out << v;
        }
    return out;
}

const QList<QImage::Format> formats{QImage::Format_RGB32, QImage::Format_RGB30, QImage::Format_BGR888,
                                    QImage::Format_RGB16, QImage::Format_Indexed8};

QString formatName(QImage::Format f)
{
    switch (f) {
    case QImage::Format_RGB32: return QStringLiteral("32 bit");
    case QImage::Format_RGB30: return QStringLiteral("10 bits a channel");
    case QImage::Format_BGR888: return QStringLiteral("24 bit");
    case QImage::Format_RGB16: return QStringLiteral("16 bit");
    default: return QStringLiteral("palette");
    }
}

} // namespace

Q_DECLARE_METATYPE(QImage::Format)

class TestStretch : public QObject {
    Q_OBJECT
private slots:
    void stretch_data();
    void stretch();
    void followsTheRule_data();
    void followsTheRule();
    void paletteComesAlong();
    void refusesOtherFormats();
    void scaledSize_data();
    void scaledSize();
    void scaledSizeOutOfRange_data();
    void scaledSizeOutOfRange();
    void scaledSizeAsExtendedPrecision_data();
    void scaledSizeAsExtendedPrecision();
};

void TestStretch::stretch_data()
{
    QTest::addColumn<QImage::Format>("format");
    QTest::addColumn<QSize>("from");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QSize>("to");
    QTest::addColumn<QString>("expected");
    struct Case {
        const char *what;
        QSize from;
        const char *source;
        QSize to;
        const char *expected;
    };
    const Case cases[] = {
        // shrinking merges by AND
        {"stripes halved turn black", {4, 1}, "WKWK", {2, 1}, "KK"},
        {"one dark pixel survives", {4, 1}, "WWKW", {2, 1}, "WK"},
        {"two colours give their AND", {2, 1}, "AB", {1, 1}, "C"},
        {"3 to 2 merges the first pair", {3, 1}, "ABD", {2, 1}, "CD"},
        {"7 to 3 merges three, two, two", {7, 1}, "KWW AB DW", {3, 1}, "KCD"},
        {"rows merged vertically", {2, 4}, "AW BW WD WK", {2, 2}, "CW WK"},
        {"three rows into one", {1, 3}, "W A B", {1, 1}, "C"},
        {"both axes at once", {4, 4}, "WWWW WWWK AWWW WBWW", {2, 2}, "WK CW"},
        // enlarging repeats
        {"2 to 5 repeats 0 0 0 1 1", {2, 1}, "AB", {5, 1}, "AAABB"},
        {"1x1 to 3x3", {1, 1}, "D", {3, 3}, "DDD DDD DDD"},
        {"3 to 5 rows", {1, 3}, "A B D", {1, 5}, "A A B B D"},
        {"equal size is a copy", {3, 2}, "ABD EKW", {3, 2}, "ABD EKW"},
        // mixed
        {"narrower and taller", {4, 1}, "AWBK", {2, 3}, "AK AK AK"},
        {"wider and lower", {2, 4}, "AW BW WD WK", {3, 2}, "CCW WWK"},
    };
    for (QImage::Format f : formats)
        for (const Case &c : cases)
            QTest::addRow("%s: %s", qPrintable(formatName(f)), c.what)
                << f << c.from << QString::fromLatin1(c.source) << c.to << QString::fromLatin1(c.expected);
}

void TestStretch::stretch()
{
    QFETCH(QImage::Format, format);
    QFETCH(QSize, from);
    QFETCH(QString, source);
    QFETCH(QSize, to);
    QFETCH(QString, expected);
    const QImage src = makeImage(format, from, pixels(format, source));
    QImage target = freshTarget(format, to);
    StretchAnd(src, target);
    QCOMPARE(target.size(), to);
    QCOMPARE(target.format(), format);
    QCOMPARE(valuesOf(target), pixels(format, expected));
}

// Uneven ratios, row lengths that are no multiple of a machine word, and sizes
// whose products need 64 bits, against the rule written out pixel by pixel.
void TestStretch::followsTheRule_data()
{
    QTest::addColumn<QImage::Format>("format");
    QTest::addColumn<QSize>("from");
    QTest::addColumn<QSize>("to");
    const QList<std::pair<const char *, std::pair<QSize, QSize>>> sizes{
        {"uneven shrink", {{37, 23}, {18, 7}}},
        {"halving odd rows", {{38, 9}, {19, 4}}},
        {"uneven enlarge", {{13, 5}, {41, 17}}},
        {"shrink across, enlarge down", {{29, 6}, {11, 19}}},
        {"to a single pixel", {{9, 7}, {1, 1}}},
        {"64-bit products when shrinking", {{60000, 1}, {50000, 1}}},
        {"64-bit products when enlarging", {{50000, 1}, {60000, 1}}},
    };
    for (QImage::Format f : formats)
        for (const auto &s : sizes)
            QTest::addRow("%s: %s", qPrintable(formatName(f)), s.first) << f << s.second.first << s.second.second;
}

void TestStretch::followsTheRule()
{
    QFETCH(QImage::Format, format);
    QFETCH(QSize, from);
    QFETCH(QSize, to);
    QRandomGenerator random(from.width() * 7919 + to.width());
    const uint mask = bytesPerPixel(format) == 4 ? 0xFFFFFFFFu : (1u << (8 * bytesPerPixel(format))) - 1;
    QList<uint> values;
    for (int i = 0; i < from.width() * from.height(); ++i)
        values << ((random.generate() | random.generate()) & mask); // mostly bright, so ANDs stay visible
    QImage target = freshTarget(format, to);
    StretchAnd(makeImage(format, from, values), target);
    QCOMPARE(valuesOf(target), reference(values, from, to));
}

void TestStretch::paletteComesAlong()
{
    const QImage src = makeImage(QImage::Format_Indexed8, {2, 1}, {0x10, 0x30});
    QImage target(1, 1, QImage::Format_Indexed8); // no colour table yet
    StretchAnd(src, target);
    QCOMPARE(target.colorTable(), src.colorTable());
    QCOMPARE(target.pixelIndex(0, 0), 0x10);
    QCOMPARE(target.pixel(0, 0), grayRamp()[0x10]);
}

void TestStretch::refusesOtherFormats()
{
    const QImage argb(2, 2, QImage::Format_ARGB32);
    QImage argbTarget(1, 1, QImage::Format_ARGB32);
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, StretchAnd(argb, argbTarget));
    const QImage rgb(2, 2, QImage::Format_RGB32);
    QImage rgb16(1, 1, QImage::Format_RGB16);
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, StretchAnd(rgb, rgb16));
}

void TestStretch::scaledSize_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<double>("percent");
    QTest::addColumn<qint64>("expected");
    const double below2to63 = std::nextafter(9223372036854775808.0, 0.0); // 2^63 - 1024
    QTest::newRow("5 at 50: 2.5 to the even 2 (10 halved twice)") << 5 << 50.0 << qint64(2);
    QTest::newRow("7 at 50: 3.5 to the even 4") << 7 << 50.0 << qint64(4);
    QTest::newRow("3 at 50: 1.5 to the even 2") << 3 << 50.0 << qint64(2);
    QTest::newRow("10 at 50") << 10 << 50.0 << qint64(5);
    QTest::newRow("11 at 5: 0.55 goes up") << 11 << 5.0 << qint64(1);
    QTest::newRow("400 at 200") << 400 << 200.0 << qint64(800);
    QTest::newRow("300 at 200") << 300 << 200.0 << qint64(600);
    QTest::newRow("100 at 100") << 100 << 100.0 << qint64(100);
    QTest::newRow("400 at 0.1: 0.4 goes down") << 400 << 0.1 << qint64(0);
    QTest::newRow("400 at 0") << 400 << 0.0 << qint64(0);
    QTest::newRow("5 at -50: -2.5 to the even -2") << 5 << -50.0 << qint64(-2);
    QTest::newRow("7 at -50: -3.5 to the even -4") << 7 << -50.0 << qint64(-4);
    // 0.3 and 0.21 are inexact in binary: dividing first would land just above
    // 28.5 (29) and just below 31.5 (31); multiplying first keeps the exact halves.
    QTest::newRow("95 at 30: multiplied first, 28.5 to 28") << 95 << 30.0 << qint64(28);
    QTest::newRow("150 at 21: multiplied first, 31.5 to 32") << 150 << 21.0 << qint64(32);
    QTest::newRow("beyond 32 bits is returned") << 2147483647 << 400.0 << qint64(8589934588);
    // 2147483643 / 6 is exactly ...940.5, and the double nearest 100/6 lies
    // 1.2e-15 above it, so the exact quotient is ...940.500000025. The 84-bit
    // product keeps that surplus in 64 bits of mantissa; rounded to 53 bits it
    // is lost, and halves-to-even would give ...940.
    QTest::newRow("extended precision keeps a surplus over the half")
        << 2147483643 << 100.0 / 6 << qint64(357913941);
    // The same the other way: the double nearest 100/18 lies below it, the
    // exact quotient is ...645.4999999958, in 53 bits a tie going to ...646.
    QTest::newRow("extended precision keeps a shortfall under the half")
        << 2147483619 << 100.0 / 18 << qint64(119304645);
    QTest::newRow("just inside the 64-bit range") << 100 << below2to63 << qint64(9223372036854774784);
    QTest::newRow("1000 at 9.2e17") << 1000 << 9.2e17 << qint64(9200000000000000000);
    QTest::newRow("the lowest 64-bit value") << -100 << 9223372036854775808.0
                                             << std::numeric_limits<qint64>::min();
}

void TestStretch::scaledSize()
{
    QFETCH(int, size);
    QFETCH(double, percent);
    QFETCH(qint64, expected);
    QCOMPARE(ScaledSize(size, percent), expected);
}

void TestStretch::scaledSizeOutOfRange_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<double>("percent");
    QTest::newRow("1000 at 1e18") << 1000 << 1e18;
    QTest::newRow("1000 at 1e300") << 1000 << 1e300;
    QTest::newRow("exactly 2^63") << 100 << 9223372036854775808.0;
    QTest::newRow("below the lowest") << -1000 << 1e18;
    QTest::newRow("infinite percent") << 1 << std::numeric_limits<double>::infinity();
    QTest::newRow("no number") << 1 << std::numeric_limits<double>::quiet_NaN();
}

void TestStretch::scaledSizeOutOfRange()
{
    QFETCH(int, size);
    QFETCH(double, percent);
    try {
        const qint64 got = ScaledSize(size, percent);
        QFAIL(qPrintable(QStringLiteral("returned %1").arg(got)));
    } catch (const Exception &e) {
        QCOMPARE(e.Message(), QStringLiteral("Ungültige Gleitkommaoperation"));
    }
}

#if LDBL_MANT_DIG == 64
namespace {

// The new size as the processor's own extended precision computes it (x86):
// empty where it lies outside the 64-bit range.
std::optional<qint64> extended(int size, double percent)
{
    const long double q = static_cast<long double>(size) * static_cast<long double>(percent) / 100.0L;
    const long double r = std::nearbyint(q); // the default rounding: to nearest, halves to even
    if (!(r >= -9223372036854775808.0L && r < 9223372036854775808.0L))
        return std::nullopt;
    return static_cast<qint64>(r);
}

std::optional<qint64> ours(int size, double percent)
{
    try {
        return ScaledSize(size, percent);
    } catch (const Exception &) {
        return std::nullopt;
    }
}

} // namespace
#endif

void TestStretch::scaledSizeAsExtendedPrecision_data()
{
    QTest::addColumn<QString>("cases");
    QTest::newRow("every size up to 65535 at percentages as typed") << "typed";
    QTest::newRow("random sizes, percentages with two decimals") << "decimals";
    QTest::newRow("random sizes, any double") << "doubles";
    // Where the product or the quotient rounds in the last bit, a result of
    // k + 1/2 lies a few units of the last place away from a tie.
    QTest::newRow("results a few units of the last place from a half") << "halves";
}

// The integer computation against the processor's extended precision, where
// the processor has it, in millions of cases.
void TestStretch::scaledSizeAsExtendedPrecision()
{
#if LDBL_MANT_DIG == 64
    QFETCH(QString, cases);
    QRandomGenerator random(25);
    qint64 compared = 0;
    const auto compare = [&](int size, double percent) {
        ++compared;
        const std::optional<qint64> expected = extended(size, percent), got = ours(size, percent);
        if (got == expected)
            return true;
        qWarning("size %d at %.17g %%: extended precision gives %s, ScaledSize %s", size, percent,
                 expected ? qPrintable(QString::number(*expected)) : "out of range",
                 got ? qPrintable(QString::number(*got)) : "out of range");
        return false;
    };
    const auto randomSize = [&] {
        const int bits = int(random.bounded(32));
        const int size = int(random.generate() & ((1u << bits) - 1) & 0x7FFFFFFF);
        return random.bounded(8) == 0 ? -size : size;
    };
    if (cases == QLatin1String("typed")) {
        const double typed[] = {100, 50, 200, 25, 33, 33.3, 33.33, 66.67, 12.5, 150, 0.1, 0.5, 99.99, 101, 17.5,
                                1e2, 2.5e1, 1000, 0.01, 75, 7.77, -50};
        for (int size = 0; size <= 65535; ++size)
            for (const double percent : typed)
                QVERIFY(compare(size, percent));
    } else if (cases == QLatin1String("decimals")) {
        for (int i = 0; i < 1000000; ++i)
            QVERIFY(compare(randomSize(), double(random.bounded(1000000)) / 100));
    } else if (cases == QLatin1String("doubles")) {
        for (int i = 0; i < 1000000; ++i) {
            double percent;
            const quint64 bits = random.generate64();
            std::memcpy(&percent, &bits, sizeof percent);
            if (std::isfinite(percent))
                QVERIFY(compare(randomSize(), percent));
        }
    } else {
        for (int i = 0; i < 1000000; ++i) {
            const int size = int(random.bounded(1, 0x7FFFFFFF));
            const double half = double(random.bounded(0x7FFFFFFF)) + 0.5;
            double percent = half * 100 / size;
            for (int ulps = int(random.bounded(9)) - 4; ulps != 0; ulps += ulps < 0 ? 1 : -1)
                percent = std::nextafter(percent, ulps < 0 ? 0.0 : HUGE_VAL);
            QVERIFY(compare(size, percent));
        }
    }
    qInfo("%lld cases alike", compared);
#else
    QSKIP("this processor has no extended precision to compare with");
#endif
}

KF_TEST_MAIN(TestStretch)
#include "tst_stretch.moc"
