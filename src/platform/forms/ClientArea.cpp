#include "forms/ClientArea.h"

#include <QChildEvent>
#include <QEvent>

ClientArea::ClientArea(QWidget *content)
{
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(false);
    // The design's sizes rule, not Qt's minimum size hints.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    setWidget(content);
    content->installEventFilter(this);
    for (QObject *child : content->children())
        child->installEventFilter(this);
    updateExtent();
}

void ClientArea::setColor(const QColor &color)
{
    // The content ends at the outermost controls and the viewport shows beyond them, so both need
    // the colour.
    for (QWidget *w : {viewport(), widget()}) {
        QPalette p = w->palette();
        p.setColor(QPalette::Window, color);
        w->setPalette(p);
        w->setAutoFillBackground(true);
    }
}

// The controls' extent. (Qt's own hint caps it by the font's height, and so
// loads the fonts as the window is first shown, long before it draws text.)
// The design's sizes rule the window; nothing asks the window for its hint.
QSize ClientArea::sizeHint() const
{
    const int frame = 2 * frameWidth();
    return (widget() ? widget()->size() : QSize()) + QSize(frame, frame);
}

bool ClientArea::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::ChildAdded:
        if (watched == widget())
            static_cast<QChildEvent *>(event)->child()->installEventFilter(this);
        break;
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Hide:
        // The content's own resize comes from updateExtent() and must not start it again.
        if (watched != widget())
            updateExtent();
        break;
    default:
        break;
    }
    return QScrollArea::eventFilter(watched, event);
}

void ClientArea::updateExtent()
{
    QWidget *content = widget();
    if (!content)
        return;
    int right = 0, bottom = 0;
    for (QObject *child : content->children()) {
        auto *w = qobject_cast<QWidget *>(child);
        // Unlike !isVisible(), this still counts controls whose window is not shown yet.
        if (!w || w->isHidden())
            continue;
        right = qMax(right, w->x() + w->width());
        bottom = qMax(bottom, w->y() + w->height());
    }
    // A control at x 10, 75 wide, gives 85; without controls the content is 1 by 1.
    const QSize extent(qMax(right, 1), qMax(bottom, 1));
    if (content->size() != extent)
        content->resize(extent);
}
