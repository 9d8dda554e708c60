// The screen through KWin's own screenshots, the way on KDE Plasma under
// Wayland for a Kachelfang that is installed with its launcher: only the
// rectangle, in physical pixels, without the pointer, and no file.
#include "base/Exceptions.h"
#include "screen/Backends.h"
#include "screen/KWinScreenshot.h"
#include "screen/Picture.h"

#include <QGuiApplication>
#include <QScreen>
#include <algorithm>

namespace {

// KWin answers with the next frame it paints.
constexpr int KWinTimeoutMs = 10000;

QList<QRect> monitors()
{
    QList<QRect> all;
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        for (const QScreen *screen : QGuiApplication::screens())
            all << screen->geometry();
    return all;
}

// KWin paints a rectangle only where it meets an output, and never answers
// for one that meets none.
bool onAMonitor(const QRect &rect)
{
    const QList<QRect> all = monitors();
    return std::any_of(all.cbegin(), all.cend(), [&](const QRect &m) { return m.intersects(rect); });
}

class KWinScreenDC : public TScreenDC {
public:
    bool PaletteBased() const override { return false; }
    QList<QRgb> SystemPaletteEntries(int) const override { return {}; }

    void CopyTo(TBitmap &bitmap, int x, int y, int width, int height) const override
    {
        if (width <= 0 || height <= 0)
            return;
        const QRect rect(x, y, width, height);
        const QSize size(width, height);
        if (!onAMonitor(rect)) {
            screen::Put(bitmap, screen::OnBlack(size, QImage::Format_RGB32, {}, {}), size);
            return;
        }
        QImage picture = kwin::CaptureArea(rect, KWinTimeoutMs);
        if (picture.isNull())
            throw Exception(msg::ScreenNoFrame);
        screen::Put(bitmap, std::move(picture), size);
    }
};

// KWin decides by the program's file and the launchers installed for it,
// which stay what they are while the program runs: it is asked once, for the
// smallest picture.
bool kwinServes()
{
    const QList<QRect> all = monitors();
    const QPoint corner = all.isEmpty() ? QPoint(0, 0) : all.constFirst().topLeft();
    return !kwin::CaptureArea(QRect(corner, QSize(1, 1)), KWinTimeoutMs).isNull();
}

} // namespace

std::unique_ptr<TScreenDC> screen::KWinBackend()
{
    static const bool serves = kwinServes();
    if (!serves)
        return nullptr;
    return std::make_unique<KWinScreenDC>();
}
