// The screen of a Wayland desktop, for a program whose windows live on
// XWayland: XWayland's root window knows only the X11 windows, so the pixels
// come from the compositor. Its layout is XWayland's root coordinates, in
// logical pixels; the pictures come at the outputs' own resolution.
#include "base/Exceptions.h"
#include "screen/PortalScreenshot.h"
#include "screen/Screen.h"
#include "screen/TScreenDC.h"
#include "screen/WlrScreencopy.h"

#include <QPainter>

namespace {

// The portal's answer may take as long as its desktop needs to make a picture.
constexpr int PortalTimeoutMs = 30000;

// Hands a picture of the screen to the bitmap, in the bitmap's format.
void put(TBitmap &bitmap, QImage picture)
{
    const QImage::Format format = bitmap.Empty() ? Screen->PixelFormat() : bitmap.Format();
    if (picture.format() != format && format != QImage::Format_Indexed8)
        picture = picture.convertToFormat(format);
    if (picture.isNull())
        throw Exception(msg::OutOfResources);
    bitmap.setImage(std::move(picture));
}

// The connection to the compositor lives as long as the program: a new one
// costs a round trip for its outputs at every capture.
WlrScreencopy *screencopy()
{
    static std::unique_ptr<WlrScreencopy> connection;
    static bool tried = false;
    if (!tried) {
        tried = true;
        connection = WlrScreencopy::Connect();
    }
    return connection.get();
}

class ScreencopyDC : public TScreenDC {
public:
    explicit ScreencopyDC(WlrScreencopy *compositor) : m_compositor(compositor) {}

    bool PaletteBased() const override { return false; }
    QList<QRgb> SystemPaletteEntries(int) const override { return {}; }

    void CopyTo(TBitmap &bitmap, int x, int y, int width, int height) const override
    {
        if (width <= 0 || height <= 0)
            return;
        QImage picture = m_compositor->Grab(QRect(x, y, width, height), nullptr);
        if (picture.isNull())
            throw Exception(msg::ScreenNoFrame);
        put(bitmap, std::move(picture));
    }

private:
    WlrScreencopy *m_compositor;
};

class PortalDC : public TScreenDC {
public:
    bool PaletteBased() const override { return false; }
    QList<QRgb> SystemPaletteEntries(int) const override { return {}; }

    void CopyTo(TBitmap &bitmap, int x, int y, int width, int height) const override
    {
        if (width <= 0 || height <= 0)
            return;
        const portal::Screenshot shot = portal::Take(QString(), PortalTimeoutMs);
        switch (shot.outcome) {
        case portal::Outcome::Picture:
            break;
        case portal::Outcome::Refused:
            throw Exception(msg::ScreenRefused);
        case portal::Outcome::NoPortal:
            throw Exception(msg::ScreenNoPortal);
        case portal::Outcome::NoAnswer:
            throw Exception(msg::ScreenNoAnswer);
        case portal::Outcome::Unreadable:
            throw Exception(msg::ScreenUnreadable);
        }
        put(bitmap, crop(shot.picture, QRect(x, y, width, height)));
    }

private:
    // The portal pictures the whole desktop, every monitor, in physical pixels
    // where the outputs are scaled: root coordinates map onto it by the ratio
    // of the sizes, from the monitors' top-left corner (a layout need not
    // start at 0,0).
    static QImage crop(const QImage &desktop, const QRect &rect)
    {
        const QRect monitors = Screen->Monitors();
        const qreal scale = qreal(desktop.width()) / qMax(1, monitors.width());
        const QRect wanted = WlrScreencopy::Scaled(rect.translated(-monitors.topLeft()), scale);
        if (desktop.rect().contains(wanted))
            return desktop.copy(wanted);
        QImage picture(wanted.size(), QImage::Format_RGB32);
        if (picture.isNull())
            throw Exception(msg::OutOfResources);
        picture.fill(0); // beyond the desktop, as on X
        QPainter painter(&picture);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.drawImage(QPoint(0, 0), desktop, wanted);
        return picture;
    }
};

} // namespace

std::unique_ptr<TScreenDC> TScreenDC::Screencopy()
{
    WlrScreencopy *compositor = screencopy();
    if (!compositor)
        return nullptr;
    return std::make_unique<ScreencopyDC>(compositor);
}

std::unique_ptr<TScreenDC> TScreenDC::Portal()
{
    return std::make_unique<PortalDC>();
}
