// The screen through the desktop portal, the way on GNOME and KDE Plasma under
// Wayland: the portal pictures the whole desktop into a file, and the
// rectangle is cut from that picture.
#include "base/Exceptions.h"
#include "screen/Backends.h"
#include "screen/Picture.h"
#include "screen/PortalRequest.h"
#include "screen/PortalScreenshot.h"
#include "screen/Screen.h"

namespace {

// The portal's answer may take as long as its desktop needs to make a picture,
// and GNOME's waits up to 25 s for the user to answer its question.
constexpr int PortalTimeoutMs = 30000;

// The portal pictures the whole desktop, every monitor, in physical pixels
// where the outputs are scaled: root coordinates map onto it by the ratio of
// the sizes, from the monitors' top-left corner (a layout need not start at
// 0,0). Beyond the desktop the picture is black, as on X.
QImage cut(QImage desktop, const QRect &rect)
{
    const QRect monitors = Screen->Monitors();
    const qreal scale = qreal(desktop.width()) / qMax(1, monitors.width());
    const QRect wanted = screen::Physical(rect.translated(-monitors.topLeft()), scale);
    if (wanted == desktop.rect())
        return desktop; // (moved: converted in place where needed)
    if (desktop.rect().contains(wanted))
        return desktop.copy(wanted);
    const QRect inside = wanted & desktop.rect();
    return screen::OnBlack(wanted.size(), QImage::Format_RGB32,
                           desktop.copy(inside).convertToFormat(QImage::Format_RGB32), inside.topLeft() - wanted.topLeft());
}

class PortalScreenDC : public TScreenDC {
public:
    QString Unavailable() const override { return portal::Available() ? QString() : msg::ScreenNoAccess; }

    void Prepare(const QString &parentWindow) override { portal::Prepare(parentWindow); }

    bool PaletteBased() const override { return false; }
    QList<QRgb> SystemPaletteEntries(int) const override { return {}; }

    void CopyTo(TBitmap &bitmap, int x, int y, int width, int height) const override
    {
        if (width <= 0 || height <= 0)
            return;
        screen::Put(bitmap, cut(portal::Desktop(PortalTimeoutMs), QRect(x, y, width, height)), QSize(width, height));
    }
};

} // namespace

std::unique_ptr<TScreenDC> screen::PortalBackend()
{
    return std::make_unique<PortalScreenDC>();
}
