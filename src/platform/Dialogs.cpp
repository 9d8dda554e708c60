#include "Dialogs.h"
#include "Application.h"

#include "X11.h"

#include <QGuiApplication>
#include <QInputDialog>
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
        QScreen *screen = QGuiApplication::primaryScreen();
        if (!screen)
            return;
        const QMargins m = x11::usualFrameExtents();
        const QSize outer = this->size().grownBy(m);
        const QPoint centre = screen->availableGeometry().center();
        this->move(centre.x() - (outer.width() - 1) / 2 + m.left(), centre.y() - (outer.height() - 1) / 2 + m.top());
    }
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

QString InputBox(const QString &caption, const QString &prompt, const QString &defaultText)
{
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
