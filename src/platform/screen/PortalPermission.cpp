/*
 * Reads and deletes a single entry of the desktop's permission store, through blocking calls on
 * the session bus. Both functions build their message with storeCall and name the same table and
 * id, so what one reads is what the other deletes. D-Bus errors do not travel further: they become
 * an enum value or a bool here.
 */
#include "screen/PortalPermission.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QMap>
#include <QStringList>

namespace portal {
namespace {

const QString StoreService = QStringLiteral("org.freedesktop.impl.portal.PermissionStore");
const QString StorePath = QStringLiteral("/org/freedesktop/impl/portal/PermissionStore");
// Where xdg-desktop-portal keeps the answer for screenshots, for every program
// outside a sandbox (app id "").
const QString StoreTable = QStringLiteral("screenshot");
const QString StoreId = QStringLiteral("screenshot");

QDBusMessage storeCall(const QString &method)
{
    return QDBusMessage::createMethodCall(StoreService, StorePath, QStringLiteral("org.freedesktop.impl.portal.PermissionStore"),
                                          method);
}

} // namespace

Permission StoredPermission()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return Permission::Unknown;
    QDBusMessage lookup = storeCall(QStringLiteral("Lookup"));
    lookup << StoreTable << StoreId;
    // The store starts on its first use.
    const QDBusMessage reply = bus.call(lookup, QDBus::Block, 10000);
    // NotFound means that the store works and holds no entry, so the question is still open.
    // Another error, a timeout included, tells nothing about the answer.
    if (reply.type() != QDBusMessage::ReplyMessage)
        return reply.errorName() == QLatin1String("org.freedesktop.portal.Error.NotFound") ? Permission::Open
                                                                                           : Permission::Unknown;
    QMap<QString, QStringList> apps;
    if (!reply.arguments().isEmpty())
        reply.arguments().constFirst().value<QDBusArgument>() >> apps;
    const QStringList stored = apps.value(QString());
    // The list must match as a whole: one "yes" is Granted, while a missing app id, an empty list
    // or two strings end at Open.
    if (stored == QStringList{QStringLiteral("yes")})
        return Permission::Granted;
    if (stored == QStringList{QStringLiteral("no")})
        return Permission::Denied;
    if (stored == QStringList{QStringLiteral("ask")})
        return Permission::AskEachTime;
    return Permission::Open;
}

bool ForgetPermission()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    QDBusMessage forget = storeCall(QStringLiteral("DeletePermission"));
    forget << StoreTable << StoreId << QString();
    const QDBusMessage reply = bus.call(forget, QDBus::Block, 10000);
    // Nothing stored counts as success, since the desktop will ask again either way. Without a
    // session bus the call returns an error of another name, hence false.
    return reply.type() == QDBusMessage::ReplyMessage
           || reply.errorName() == QLatin1String("org.freedesktop.portal.Error.NotFound");
}

} // namespace portal
