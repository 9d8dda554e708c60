#include "ModalBoxes.h"
#include "XServer.h"
#include "XWindowManager.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <memory>

namespace kt {

static Box describe(QWidget *w)
{
    Box b;
    b.seen = true;
    b.title = w->windowTitle();
    b.frame = xFrame(xcb_window_t(w->winId())); // where the window manager put it
    b.className = QString::fromLatin1(w->metaObject()->className());
    b.window = xcb_window_t(w->winId());
    b.stacking = xStacking();
    if (auto *box = qobject_cast<QMessageBox *>(w)) {
        b.text = box->text();
        b.icon = box->icon();
        for (QAbstractButton *button : box->buttons())
            b.buttons << button->text();
    }
    return b;
}

bool Box::inFrontOf(const QList<QWidget *> &windows) const
{
    const qsizetype own = stacking.indexOf(window);
    if (own < 0)
        return false;
    for (QWidget *w : windows)
        if (stacking.indexOf(xcb_window_t(w->winId())) > own)
            return false;
    return true;
}

std::function<void(QWidget *)> clickButton(const QString &text)
{
    return [text](QWidget *w) {
        for (QAbstractButton *button : w->findChildren<QAbstractButton *>())
            if (button->text().remove(QLatin1Char('&')) == text) {
                button->click();
                return;
            }
        QFAIL(qPrintable(QStringLiteral("no button %1 in %2 \"%3\"").arg(text, QString::fromLatin1(w->metaObject()->className()), w->windowTitle())));
    };
}

static void closeDefault(QWidget *w)
{
    if (auto *box = qobject_cast<QMessageBox *>(w)) {
        if (!box->buttons().isEmpty()) {
            box->buttons().first()->click();
            return;
        }
    }
    if (auto *dialog = qobject_cast<QDialog *>(w))
        dialog->reject();
    else
        w->close();
}

// Whether a window manager runs that frames windows and answers questions
// about frames: then a box is described once it is framed and at rest.
static bool framingWindowManager()
{
    const QList<uint32_t> supported = xCardinals(xRootWindow(), "_NET_SUPPORTED", "ATOM");
    return !xCardinals(xRootWindow(), "_NET_SUPPORTING_WM_CHECK", "WINDOW").isEmpty()
           && supported.contains(xAtom("_NET_REQUEST_FRAME_EXTENTS"));
}

// Whether the box has come to rest: every frame announcement is out (openbox
// may send a second one late), the box has handled them (and moved itself if
// it would), and the window manager has carried out that move.
static bool atRest(xcb_window_t box)
{
    const QRect before = xFrame(box);
    return xSettled(box) && windowManagerSynced() && xFrame(box) == before;
}

QList<Box> answerBoxes(const std::function<void()> &action,
                       QList<std::function<void(QWidget *)>> responders, int timeoutMs)
{
    auto seen = std::make_shared<QList<Box>>();
    auto handled = std::make_shared<QList<QPointer<QWidget>>>();
    const bool framing = framingWindowManager();
    QTimer poll;
    poll.setInterval(10);
    QElapsedTimer clock, shownSince;
    clock.start();
    QObject::connect(&poll, &QTimer::timeout, [&, seen, handled] {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible()) {
            if (clock.elapsed() > timeoutMs) // never leave a test hanging in a box
                for (QWidget *w : QApplication::topLevelWidgets())
                    if (w->isVisible() && w->isModal())
                        closeDefault(w);
            return;
        }
        for (const auto &p : *handled)
            if (p == modal)
                return;
        // laid out, mapped and exposed
        if (!modal->windowHandle() || !modal->windowHandle()->isExposed() || modal->width() < 10)
            return;
        if (!shownSince.isValid())
            shownSince.start();
        // framed where the window manager frames, and at rest; a box that never
        // gets there is still answered once the limit is up, as it then stands
        const xcb_window_t window = xcb_window_t(modal->winId());
        if (framing && shownSince.elapsed() < timeoutMs
            && (xCardinals(window, "_NET_FRAME_EXTENTS").size() != 4 || !atRest(window)))
            return;
        shownSince.invalidate();
        handled->append(modal);
        seen->append(describe(modal));
        auto respond = responders.isEmpty() ? std::function<void(QWidget *)>(closeDefault) : responders.takeFirst();
        QTimer::singleShot(0, modal, [respond, modal] { respond(modal); });
    });
    poll.start();
    action();
    poll.stop();
    return *seen;
}

Box answerBox(const std::function<void()> &action, std::function<void(QWidget *)> responder)
{
    QList<std::function<void(QWidget *)>> r;
    if (responder)
        r << responder;
    const QList<Box> boxes = answerBoxes(action, r);
    return boxes.isEmpty() ? Box() : boxes.first();
}

} // namespace kt
