#pragma once
// The modal boxes an action opens, answered as a user would, and what they showed.
#include "WaitTimeout.h"

#include <QList>
#include <QRect>
#include <QString>
#include <QStringList>
#include <functional>
#include <xcb/xcb.h>

class QWidget;

namespace kt {

// What a modal box showed.
struct Box {
    bool seen = false;
    QString title, text;
    int icon = -1;          // QMessageBox::Icon, -1 for other dialogs
    QStringList buttons;    // button texts
    QRect frame;            // outer bounds on the screen
    QString className;
    xcb_window_t window = 0;
    QList<xcb_window_t> stacking; // the window manager's stacking order as it came up
    // Whether the box lies in front of these windows of ours.
    bool inFrontOf(const QList<QWidget *> &windows) const;
};

// Runs the action and answers the modal boxes it opens, one after another:
// each responder gets the box (and closes it); without responders, or when
// they run out, a box is closed with its first button / rejected.
QList<Box> answerBoxes(const std::function<void()> &action,
                       QList<std::function<void(QWidget *)>> responders = {}, int timeoutMs = WaitTimeoutMs);
Box answerBox(const std::function<void()> &action, std::function<void(QWidget *)> responder = {});
// Closes a QMessageBox with the button of that text.
std::function<void(QWidget *)> clickButton(const QString &text);

} // namespace kt
