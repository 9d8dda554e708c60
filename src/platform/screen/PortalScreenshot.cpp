#include "screen/PortalScreenshot.h"
#include "screen/PortalFailure.h"
#include "screen/PortalPermission.h"
#include "screen/PortalRequest.h"

#include <QStringList>

namespace portal {
namespace {

// Whether the desktop's portal asks the user before it gives a program its
// first screenshot: GNOME's does (and keeps the answer in the permission
// store); KDE's asks nothing, so a request in advance there would only leave
// a picture that nobody wants, and a file behind when the program ends first.
bool asksFirst()
{
    const QStringList desktops = qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(QLatin1Char(':'), Qt::SkipEmptyParts);
    return desktops.contains(QLatin1String("GNOME"), Qt::CaseInsensitive);
}

} // namespace

QImage Desktop(int timeoutMs)
{
    Screenshot shot = Take(QString(), timeoutMs);
    if (shot.outcome != Outcome::Picture)
        Fail(shot, timeoutMs);
    return std::move(shot.picture);
}

void Prepare(const QString &parentWindow)
{
    if (!asksFirst())
        return;
    // Answered once, the desktop asks no more: no request, so no flash and no
    // screenshot at every start.
    switch (StoredPermission()) {
    case Permission::Granted:
    case Permission::Denied:
        return;
    default:
        AskInAdvance(parentWindow);
    }
}

} // namespace portal
