#pragma once
// Event handlers bound by name. A form's definition names a handler for each
// event (OnClick = BvorschauClick); the form class lists the handlers that may
// be named, in its header:
//
//     void BvorschauClick(TObject *Sender);
//     ...
//     HANDLERS(FormCreate, BvorschauClick, ...)
//
// A name that the list does not hold is an error at start-up. A handler runs
// through a plain member call inside the application's guard, so whatever it
// throws reaches the guard through our own code only: Qt, built without
// exceptions, never sees it.
#include <QString>
#include <initializer_list>
#include <type_traits>
#include <vector>

class QObject;
class TForm;
using TObject = QObject;

class HandlerTable {
public:
    using Method = void (TForm::*)(TObject *Sender);
    struct Entry {
        const char *name;
        Method method;
    };
    HandlerTable(std::initializer_list<Entry> entries) : m_entries(entries) {}
    // Null when the form has no handler of that name.
    Method Find(const QString &name) const;

private:
    std::vector<Entry> m_entries;
};

// Binds each control's OnClick and OnTimer to the form's handler of that name.
// Throws std::logic_error for a name the form does not list, or for an event
// that the control cannot raise.
void BindEvents(TForm &form);
// The handler that the form's own event names; throws std::logic_error as above.
HandlerTable::Method HandlerNamed(const TForm &form, const QString &name, const char *event);
// Runs it, with the sender, inside the application's guard.
void RunHandler(TForm &form, HandlerTable::Method handler, TObject *sender);

// Inside a form class: the handlers its definition may name.
#define HANDLERS(...)                                                                              \
    const HandlerTable &Handlers() const override                                                  \
    {                                                                                              \
        using Self = std::remove_cv_t<std::remove_pointer_t<decltype(this)>>;                      \
        static const HandlerTable table{KF_EACH(KF_HANDLER, __VA_ARGS__)};                         \
        return table;                                                                              \
    }

// The table's entry for one handler: its name and the member it calls.
#define KF_HANDLER(name) HandlerTable::Entry{#name, static_cast<HandlerTable::Method>(&Self::name)}
// KF_EACH(f, a, b, c) is f(a), f(b), f(c), for up to 12 names.
#define KF_EACH(f, ...)                                                                            \
    KF_EACH_N(__VA_ARGS__, KF_EACH12, KF_EACH11, KF_EACH10, KF_EACH9, KF_EACH8, KF_EACH7,         \
              KF_EACH6, KF_EACH5, KF_EACH4, KF_EACH3, KF_EACH2, KF_EACH1, )(f, __VA_ARGS__)
#define KF_EACH_N(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, N, ...) N
#define KF_EACH1(f, a) f(a)
#define KF_EACH2(f, a, ...) f(a), KF_EACH1(f, __VA_ARGS__)
#define KF_EACH3(f, a, ...) f(a), KF_EACH2(f, __VA_ARGS__)
#define KF_EACH4(f, a, ...) f(a), KF_EACH3(f, __VA_ARGS__)
#define KF_EACH5(f, a, ...) f(a), KF_EACH4(f, __VA_ARGS__)
#define KF_EACH6(f, a, ...) f(a), KF_EACH5(f, __VA_ARGS__)
#define KF_EACH7(f, a, ...) f(a), KF_EACH6(f, __VA_ARGS__)
#define KF_EACH8(f, a, ...) f(a), KF_EACH7(f, __VA_ARGS__)
#define KF_EACH9(f, a, ...) f(a), KF_EACH8(f, __VA_ARGS__)
#define KF_EACH10(f, a, ...) f(a), KF_EACH9(f, __VA_ARGS__)
#define KF_EACH11(f, a, ...) f(a), KF_EACH10(f, __VA_ARGS__)
#define KF_EACH12(f, a, ...) f(a), KF_EACH11(f, __VA_ARGS__)
