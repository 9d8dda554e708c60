#include "Dialogs.h"
#include "Application.h"

#include "X11.h"

#include <QGuiApplication>
#include <QInputDialog>
#include <QMoveEvent>
#include <QWindow>
#include <QScreen>
#include <QLineEdit>
#include <QMessageBox>

namespace {

QString title()
{
    return Application ? Application->Title() : QString();
}

// Centres the dialog's outer frame on the screen. It is not framed yet when it is
// shown, so the frame of our other windows stands in for its own.
template <class Dialog> class Centred : public Dialog {
public:
    using Dialog::Dialog;

protected:
    void showEvent(QShowEvent *event) override
    {
        Dialog::showEvent(event); // a message box takes its final size here
        centre();
    }

    // A box that lays out its text once more after showing stays centred.
    void resizeEvent(QResizeEvent *event) override
    {
        Dialog::resizeEvent(event);
        if (this->isVisible() && !m_moved)
            centre();
    }

    void moveEvent(QMoveEvent *event) override
    {
        Dialog::moveEvent(event);
        if (event->spontaneous() && this->pos() != m_placed)
            m_moved = true; // the user has dragged it
    }

private:
    void centre()
    {
        QScreen *screen = QGuiApplication::primaryScreen();
        if (!screen)
            return;
        QMargins m = this->windowHandle() ? this->windowHandle()->frameMargins() : QMargins();
        if (m.isNull())
            m = x11::usualFrameExtents();
        const QSize outer = this->size().grownBy(m);
        const QPoint middle = screen->availableGeometry().center();
        this->move(middle.x() - (outer.width() - 1) / 2 + m.left(), middle.y() - (outer.height() - 1) / 2 + m.top());
        m_placed = this->pos();
    }

    bool m_moved = false;
    QPoint m_placed;
};

void showBox(QMessageBox::Icon icon, const QString &text)
{
    Centred<QMessageBox> box(icon, title(), text, QMessageBox::Ok);
    // Our texts are plain; a carriage return is shown as a line break.
    box.setTextFormat(Qt::PlainText);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

} // namespace

void ShowMessage(const QString &text)
{
    showBox(QMessageBox::NoIcon, text);
}

void ShowErrorBox(const QString &text)
{
    showBox(QMessageBox::Critical, text);
}

static QString (*inputBoxAnswer)(const QString &) = nullptr;

void SetInputBoxAnswer(QString (*answer)(const QString &defaultText))
{
    inputBoxAnswer = answer;
}

QString InputBox(const QString &caption, const QString &prompt, const QString &defaultText)
{
    if (inputBoxAnswer)
        return inputBoxAnswer(defaultText);
    Centred<QInputDialog> box;
    box.setWindowTitle(caption);
    box.setLabelText(prompt);
    box.setInputMode(QInputDialog::TextInput);
    box.setTextValue(defaultText);
    box.setOkButtonText(QStringLiteral("OK"));
    box.setCancelButtonText(QStringLiteral("Abbrechen"));
    box.setWindowModality(Qt::ApplicationModal);
    if (auto *edit = box.findChild<QLineEdit *>()) {
        edit->setMaxLength(255);
        edit->selectAll();
    }
    if (box.exec() == QDialog::Accepted)
        return box.textValue();
    return defaultText;
}
