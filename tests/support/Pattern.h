#pragma once
// The tests' own picture, on the screen or in a portal's file: no two
// neighbouring pixels alike, so that a capture shifted, cut or scaled wrongly
// shows.
#include <QImage>
#include <QSize>

namespace kt {

// Its colour at x, y.
QRgb patternColor(int x, int y);
// The picture from 0, 0 on.
QImage pattern(QSize size);

} // namespace kt
