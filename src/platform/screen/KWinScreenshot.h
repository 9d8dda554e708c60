#pragma once
// The screen as KWin itself hands it over (org.kde.KWin.ScreenShot2): a
// rectangle in physical pixels, without the pointer, written into a pipe, so
// no file is made. KWin lets a program have it only when an installed launcher
// names the program's file and asks for the interface.
#include <QByteArray>
#include <QImage>
#include <QRect>
#include <QVariantMap>
#include <optional>

namespace kwin {

// The pixels of a rectangle of the layout (logical pixels, as XWayland's root
// window has them) at the outputs' own resolution: twice as many each way on
// an output of scale 2; transparent where no output lies. Null when KWin is
// not there, refuses us, or gives no whole picture in time. KWin never answers
// for a rectangle that meets no output: ask only for one that does. Throws
// Exception "Systemressourcen erschöpft." when the picture does not fit in
// memory.
QImage CaptureArea(const QRect &rect, int timeoutMs);

// How KWin's answer lays the picture out in the pipe.
struct Layout {
    int width = 0;
    int height = 0;
    qsizetype stride = 0; // bytes from one row to the next
    QImage::Format format = QImage::Format_Invalid;
    qsizetype bytes() const { return stride * height; }
};

// The layout of KWin's answer to a request for a rectangle of that size; none
// where the answer describes no picture we can read: raw pixels of a format
// that needs no colour table, rows at least as long as their pixels, and the
// rectangle's size at the answer's scale.
std::optional<Layout> LayoutOf(const QVariantMap &answer, QSize requested);

// The picture as its bytes come, in pieces of any size, straight into an
// image of its own (so that it converts in place). Throws Exception
// "Systemressourcen erschöpft." when the picture does not fit in memory.
class Pixels {
public:
    explicit Pixels(const Layout &layout);
    // False when the bytes go past the end of the picture.
    bool Take(const char *data, qsizetype size);
    // Where the rest may be read to straight, and how much of it there is:
    // where the rows lie in the pipe as they do in the image. Null otherwise,
    // or when nothing is left.
    char *Room(qsizetype *size);
    // That many bytes were read to Room().
    void Took(qsizetype size);
    // The picture once exactly all its bytes came, else null.
    QImage Picture() const;

private:
    Layout m_layout;
    QImage m_image;
    qsizetype m_got = 0;
};

} // namespace kwin
