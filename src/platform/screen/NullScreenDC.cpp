// Where no way to the screen is left: says why at every use instead of
// handing out black pictures.
#include "base/Exceptions.h"
#include "screen/Backends.h"

namespace {

class NullScreenDC : public TScreenDC {
public:
    explicit NullScreenDC(QString reason) : m_reason(std::move(reason)) {}

    QString Unavailable() const override { return m_reason; }
    bool PaletteBased() const override { return false; }
    QList<QRgb> SystemPaletteEntries(int) const override { return {}; }
    void CopyTo(TBitmap &, int, int, int, int) const override { throw Exception(m_reason); }

private:
    QString m_reason;
};

} // namespace

std::unique_ptr<TScreenDC> screen::NullBackend(const QString &reason)
{
    return std::make_unique<NullScreenDC>(reason);
}
