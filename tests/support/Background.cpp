/*
 * Shows the picture unscaled in a frameless window of the picture's size at the screen's top-left
 * corner.
 */
#include "Background.h"

#include <QPainter>

namespace kt {

Background::Background(const QImage &picture, Focus focus) : m_picture(picture)
{
    if (focus == NeverFocused) {
        setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
        setAttribute(Qt::WA_ShowWithoutActivating);
    } else {
        setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    }
    // Set before the window is first shown, so that the window manager sees the type when it maps.
    setAttribute(Qt::WA_X11NetWmWindowTypeDesktop);
    setGeometry(QRect(QPoint(0, 0), picture.size()));
}

void Background::paintEvent(QPaintEvent *)
{
    QPainter(this).drawImage(0, 0, m_picture);
}

} // namespace kt
