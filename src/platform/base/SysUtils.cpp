#include "base/SysUtils.h"
#include "base/Exceptions.h"

#include <QLocale>
#include <QThread>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>

QString IntToStr(long long value)
{
    return QString::number(value);
}

int StrToInt(const QString &text)
{
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    if (!ok)
        throw Exception(QStringLiteral("'%1' ist kein gültiger Integerwert").arg(text));
    return value;
}

std::optional<double> TextToFloat(const QString &text)
{
    // The decimal separator of the user's locale as the C library sees it
    // (LC_NUMERIC from the environment), which is also what QLocale::system() reads.
    const QString point = QLocale::system().decimalPoint();
    return TextToFloat(text, point.size() == 1 ? point.at(0) : QChar('.'));
}

std::optional<double> TextToFloat(const QString &text, QChar decimalSeparator)
{
    int i = 0;
    const int n = int(text.size());
    auto isBlank = [&](int k) { return k < n && text.at(k) == QLatin1Char(' '); };
    auto isDigit = [&](int k) { return k < n && text.at(k) >= QLatin1Char('0') && text.at(k) <= QLatin1Char('9'); };
    while (isBlank(i))
        ++i;
    // Rebuild the number in C syntax for strtod, which we run in the "C" locale.
    QByteArray c;
    if (i < n && (text.at(i) == QLatin1Char('+') || text.at(i) == QLatin1Char('-')))
        c += char(text.at(i++).unicode());
    int digits = 0;
    while (isDigit(i)) {
        c += char(text.at(i++).unicode());
        ++digits;
    }
    if (i < n && text.at(i) == decimalSeparator) {
        c += '.';
        ++i;
        while (isDigit(i)) {
            c += char(text.at(i++).unicode());
            ++digits;
        }
    }
    if (digits == 0)
        return std::nullopt;
    if (i < n && (text.at(i) == QLatin1Char('e') || text.at(i) == QLatin1Char('E'))) {
        c += 'e';
        ++i;
        if (i < n && (text.at(i) == QLatin1Char('+') || text.at(i) == QLatin1Char('-')))
            c += char(text.at(i++).unicode());
        if (!isDigit(i))
            return std::nullopt;
        while (isDigit(i))
            c += char(text.at(i++).unicode());
    }
    while (isBlank(i))
        ++i;
    if (i != n)
        return std::nullopt;
    // strtod is locale-dependent; parse with "C" rules since the text is normalised.
    locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", locale_t(nullptr));
    locale_t previous = uselocale(cLocale);
    errno = 0;
    char *end = nullptr;
    const double value = std::strtod(c.constData(), &end);
    const bool overflow = errno == ERANGE && std::isinf(value);
    uselocale(previous);
    freelocale(cLocale);
    if (overflow || end != c.constData() + c.size())
        return std::nullopt;
    return value;
}

void Sleep(unsigned milliseconds)
{
    QThread::msleep(milliseconds);
}
