#pragma once
// Stretching copy without smoothing: enlarging repeats pixels; shrinking merges
// every dropped row and column into the kept neighbour by a bitwise AND of the
// pixel values, so dark pixels prevail. Palette pictures AND their indices.
#include <QImage>

// Stretches the whole source onto the whole target; both have the same format
// (RGB32, RGB30, BGR888, RGB16, RGB555 or Indexed8) and non-zero sizes.
void StretchAnd(const QImage &source, QImage &target);

// size * percent / 100, multiplied first, in extended precision (64-bit mantissa),
// rounded to the nearest integer with halves to even. Computed in integers, the
// same on every processor. Throws
// Exception "Ungültige Gleitkommaoperation" outside the signed 64-bit range.
qint64 ScaledSize(int size, double percent);
