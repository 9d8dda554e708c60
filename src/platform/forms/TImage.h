#pragma once
// Shows a picture unscaled and opaque from its top-left corner. With AutoSize
// it takes the size of every non-empty picture it is given; a picture that
// becomes empty leaves it at its size.
#include "bitmap/TBitmap.h"
#include <QWidget>

class TImage : public QWidget {
    Q_OBJECT
    Q_PROPERTY(bool AutoSize MEMBER m_autoSize)
public:
    explicit TImage(QWidget *parent = nullptr);

    // Position within the window's client area, unscrolled.
    int Left() const { return x(); }
    int Top() const { return y(); }
    int Width() const { return width(); }
    int Height() const { return height(); }
    void setLeft(int left) { setPosition(left, y()); }
    void setTop(int top) { setPosition(x(), top); }

    // No picture at all until one is given; an empty one is a picture too.
    bool HasPicture() const { return m_hasPicture; }
    const TBitmap &Picture() const { return m_picture; }
    void setPicture(const TBitmap &picture);
    // Makes an empty bitmap the picture when there is none.
    void CreatePicture();
    // The picture to draw on: without one, a white one of the control's size.
    const TBitmap &Canvas();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void setPosition(int left, int top);

    TBitmap m_picture;
    bool m_hasPicture = false;
    bool m_autoSize = false;
};
