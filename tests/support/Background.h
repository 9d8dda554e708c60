#pragma once
#include <QImage>
#include <QWidget>

namespace kt {

// A picture in a desktop window of the test's own, which the window manager
// keeps under every other window: the screen's background where a compositor
// paints its own over the root's, or draws none. The compositor keeps its
// pixels, so it needs no repainting while the test waits.
class Background : public QWidget {
public:
    enum Focus {
        TakesFocus,
        NeverFocused, // shown without being activated, and never given the focus
    };
    explicit Background(const QImage &picture, Focus focus = TakesFocus);

protected:
    void paintEvent(QPaintEvent *) override;

private:
    QImage m_picture;
};

} // namespace kt
