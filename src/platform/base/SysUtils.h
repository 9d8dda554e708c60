#pragma once
// Conversions between text and numbers, and the thread pause.
#include <QString>
#include <optional>

QString IntToStr(long long value);
// The caption of the countdown is always a decimal integer; anything else throws.
int StrToInt(const QString &text);
// Decimal number in the user's locale: blanks around, optional sign, digits with
// at most one of the locale's decimal separators, optional exponent (E/e, sign).
// Nothing else is accepted. The separator is passed in for tests.
std::optional<double> TextToFloat(const QString &text);
std::optional<double> TextToFloat(const QString &text, QChar decimalSeparator);
void Sleep(unsigned milliseconds);
