// The screen of a wlroots compositor (sway, Hyprland, Wayfire, river), asked
// directly through its screencopy protocol: no portal, no file, no question.
#include "base/Exceptions.h"
#include "screen/Backends.h"
#include "screen/Picture.h"
#include "screen/WlrScreencopy.h"

namespace {

// The connection to the compositor lives as long as the program: a new one
// costs a round trip for its outputs at every capture.
WlrScreencopy *compositor()
{
    static std::unique_ptr<WlrScreencopy> connection;
    static bool tried = false;
    if (!tried) {
        tried = true;
        connection = WlrScreencopy::Connect();
    }
    return connection.get();
}

class ScreencopyScreenDC : public TScreenDC {
public:
    explicit ScreencopyScreenDC(WlrScreencopy *compositor) : m_compositor(compositor) {}

    bool PaletteBased() const override { return false; }
    QList<QRgb> SystemPaletteEntries(int) const override { return {}; }

    void CopyTo(TBitmap &bitmap, int x, int y, int width, int height) const override
    {
        if (width <= 0 || height <= 0)
            return;
        QImage picture = m_compositor->Grab(QRect(x, y, width, height), nullptr);
        if (picture.isNull())
            throw Exception(msg::ScreenNoFrame);
        screen::Put(bitmap, std::move(picture), QSize(width, height));
    }

private:
    WlrScreencopy *m_compositor;
};

} // namespace

std::unique_ptr<TScreenDC> screen::ScreencopyBackend()
{
    WlrScreencopy *connection = compositor();
    if (!connection)
        return nullptr;
    return std::make_unique<ScreencopyScreenDC>(connection);
}
