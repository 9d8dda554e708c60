/*
 * Keeps its own picture and paints it at the top-left corner, resizing itself to a non-empty one
 * under AutoSize. CreatePicture and Canvas go through setPicture, which records that a picture
 * exists.
 */
#include "forms/TImage.h"

#include <QPainter>
#include <QPaintEvent>

static_assert(TBitmap::MaxSide == QWIDGETSIZE_MAX, "every bitmap fits the image control");

TImage::TImage(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void TImage::setPosition(int left, int top)
{
    // An automatically sized control without picture content shrinks to nothing when it is moved.
    move(left, top);
    if (m_autoSize && m_picture.Empty())
        resize(0, 0);
}

void TImage::setPicture(const TBitmap &picture)
{
    m_picture.Assign(picture);
    m_hasPicture = true;
    if (m_autoSize && !m_picture.Empty())
        resize(m_picture.Width(), m_picture.Height());
    update();
}

void TImage::CreatePicture()
{
    if (!m_hasPicture)
        setPicture(TBitmap());
}

const TBitmap &TImage::Canvas()
{
    if (!m_hasPicture) {
        TBitmap white;
        white.setSize(width(), height());
        setPicture(white);
    }
    return m_picture;
}

void TImage::paintEvent(QPaintEvent *event)
{
    if (m_picture.Empty())
        return;
    QPainter painter(this);
    // Source and target share coordinates, so only the exposed part is drawn.
    const QRect r = event->rect();
    painter.drawImage(r.topLeft(), m_picture.Image(), r);
}
