/*
 * Appends to a text file, for a window that has just been shown, the captions of its push buttons,
 * labels and menu bars, each with its width in pixels and the room it has. ReportLabels hangs a
 * Reporter on the application as an event filter, so the QApplication must exist before the call.
 * The filter reacts to Show events and leaves the measuring to labelsOf, once control is back in
 * the event loop.
 */
#include "forms/TestHooks.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTimer>

namespace {

// A caption as drawn: the ampersand of an access key is not.
QString drawn(QString text)
{
    // "&Datei" becomes "Datei", and a doubled ampersand leaves one: "A && B" becomes "A & B".
    return text.replace(QRegularExpression(QStringLiteral("&(.)")), QStringLiteral("\\1"));
}

// The text fits while width is not greater than room.
struct Line {
    QString kind, text;
    int width = 0, room = 0;
};

QList<Line> labelsOf(QWidget *window)
{
    QList<Line> lines;
    for (QPushButton *button : window->findChildren<QPushButton *>()) {
        if (!button->isVisibleTo(window) || button->text().isEmpty())
            continue;
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        // A style may set space aside for the frame of a default button, so these flags must be
        // set before it is asked for the contents rectangle.
        if (button->autoDefault())
            option.features |= QStyleOptionButton::AutoDefaultButton;
        if (button->isDefault())
            option.features |= QStyleOptionButton::DefaultButton;
        const QRect room = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
        const QString text = drawn(button->text());
        lines.append({QStringLiteral("button"), text, button->fontMetrics().horizontalAdvance(text), room.width()});
    }
    for (QLabel *label : window->findChildren<QLabel *>()) {
        if (!label->isVisibleTo(window) || label->text().isEmpty() || label->textFormat() == Qt::RichText)
            continue;
        // The margin counts on both sides, the indent once; a negative indent counts as 0. With
        // margin 4 and indent -1, a contents width of 100 leaves 92.
        const int margins = 2 * label->margin() + qMax(label->indent(), 0);
        const int room = label->contentsRect().width() - margins;
        // A wrapped text breaks between words: each word must fit.
        static const QRegularExpression words(QStringLiteral("\\s+"));
        const QStringList parts = label->wordWrap() ? label->text().split(words, Qt::SkipEmptyParts)
                                                    : label->text().split(QLatin1Char('\n'));
        for (const QString &part : parts)
            lines.append({QStringLiteral("label"), part, label->fontMetrics().horizontalAdvance(part), room});
    }
    for (QMenuBar *bar : window->findChildren<QMenuBar *>())
        for (QAction *action : bar->actions())
            if (action->isVisible() && !action->isSeparator()) {
                const QString text = drawn(action->text());
                lines.append({QStringLiteral("menu"), text, bar->fontMetrics().horizontalAdvance(text),
                              bar->actionGeometry(action).width()});
            }
    return lines;
}

class Reporter : public QObject {
public:
    explicit Reporter(const QString &file) : QObject(qApp), m_file(file) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *window = qobject_cast<QWidget *>(watched);
        // Popup menus are windows too, and are passed over.
        if (event->type() == QEvent::Show && window && window->isWindow() && !qobject_cast<QMenu *>(window)) {
            // Once it has laid itself out for being shown.
            QPointer<QWidget> shown(window);
            // The window may be deleted or hidden again before the timer fires, hence the QPointer
            // and the second look at visibility.
            QTimer::singleShot(0, this, [this, shown] {
                if (shown && shown->isVisible())
                    report(shown);
            });
        }
        return false;
    }

private:
    void report(QWidget *window)
    {
        // Opened afresh for each report and appended to, so a window shown twice is listed twice.
        QFile out(m_file);
        if (!out.open(QIODevice::Append | QIODevice::Text))
            return;
        QByteArray text;
        for (const Line &line : labelsOf(window))
            text += QStringLiteral("%1\t%2\t%3\t%4\t%5\n")
                        .arg(window->windowTitle(), line.kind, line.text)
                        .arg(line.width)
                        .arg(line.room)
                        .toUtf8();
        out.write(text);
    }

    QString m_file;
};

} // namespace

void ReportLabels(const QString &file)
{
    qApp->installEventFilter(new Reporter(file));
}
