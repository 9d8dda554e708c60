/*
 * Turns the handler names in a form's definition into calls. BindEvents walks the form's
 * descendants, looks each name up in the form's own table and connects the matching Qt signal;
 * HandlerNamed does the same lookup for the form's own events. Calls made through these
 * connections pass through RunHandler, so they run inside the application's guard.
 */
#include "forms/Handlers.h"
#include "forms/Application.h"
#include "forms/Forms.h"
#include "forms/TTimer.h"

#include <QAbstractButton>
#include <QAction>
#include <stdexcept>

HandlerTable::Method HandlerTable::Find(const QString &name) const
{
    for (const Entry &e : m_entries)
        if (name == QLatin1String(e.name))
            return e.method;
    return nullptr;
}

namespace {

HandlerTable::Method resolve(const TForm &form, const QString &name, const QObject &control, const char *event)
{
    if (HandlerTable::Method handler = form.Handlers().Find(name))
        return handler;
    throw std::logic_error(QStringLiteral("%1: %2.%3 names the handler %4, which the form does not have")
                               .arg(form.objectName(), control.objectName(), QLatin1String(event), name)
                               .toStdString());
}

void bind(TForm &form, QObject *control, const char *event, const QString &name)
{
    const HandlerTable::Method handler = resolve(form, name, *control, event);
    // The control is captured as the handler's Sender. With the form as the connection's context,
    // Qt drops the connection when the form is destroyed, so the reference cannot be used
    // afterwards.
    auto run = [&form, handler, control] { RunHandler(form, handler, control); };
    if (qstrcmp(event, "OnClick") == 0) {
        if (auto *button = qobject_cast<QAbstractButton *>(control)) {
            QObject::connect(button, &QAbstractButton::clicked, &form, run);
            return;
        }
        if (auto *action = qobject_cast<QAction *>(control)) {
            QObject::connect(action, &QAction::triggered, &form, run);
            return;
        }
    } else if (auto *timer = qobject_cast<TTimer *>(control)) {
        QObject::connect(timer, &TTimer::Timer, &form, run);
        return;
    }
    // Reached when event and control do not match, such as OnTimer on a button.
    throw std::logic_error(QStringLiteral("%1: %2.%3 cannot be bound")
                               .arg(form.objectName(), control->objectName(), QLatin1String(event))
                               .toStdString());
}

} // namespace

void BindEvents(TForm &form)
{
    for (QObject *control : form.findChildren<QObject *>()) {
        for (const char *event : {"OnClick", "OnTimer"}) {
            const QVariant name = control->property(event);
            // A control without the property yields an invalid QVariant and is skipped; an empty
            // name is still looked up.
            if (name.isValid())
                bind(form, control, event, name.toString());
        }
    }
}

HandlerTable::Method HandlerNamed(const TForm &form, const QString &name, const char *event)
{
    return resolve(form, name, form, event);
}

void RunHandler(TForm &form, HandlerTable::Method handler, TObject *sender)
{
    Application->Guard([&] { (form.*handler)(sender); });
}
