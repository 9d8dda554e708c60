#include "forms/Dialogs.h"
#include "forms/Application.h"
#include "forms/TestHooks.h"

#include "desktop/WindowManager.h"

#include <QApplication>
#include <QInputDialog>
#include <QMoveEvent>
#include <QWindow>
#include <QScreen>
#include <QLineEdit>
#include <QMessageBox>
#include <QDialogButtonBox>
#include <QLayout>
#include <QPointer>
#include <algorithm>
#include <QRegularExpression>

namespace {

QString title()
{
    return Application ? Application->Title() : QString();
}

class CentredBox {
public:
    virtual ~CentredBox() = default;
    virtual void frameAnnounced() = 0;
};

void watchBoxFrames()
{
    static bool watching = false;
    if (watching)
        return;
    watching = true;
    wm::OnNews([](xcb_window_t window, wm::News) {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *box = dynamic_cast<CentredBox *>(w); box && window && xcb_window_t(w->internalWinId()) == window)
                box->frameAnnounced();
    });
}

// Centres the dialog's outer frame on the screen. Until the window manager has
// framed it, the frame of an ordinary window stands in for its own; once the
// real frame is known the box is centred on that, unless the user has moved it.
template <class Dialog> class Centred : public Dialog, public CentredBox {
public:
    using Dialog::Dialog;

    void frameAnnounced() override
    {
        if (this->isVisible() && !m_moved)
            centre();
    }

protected:
    void showEvent(QShowEvent *event) override
    {
        watchBoxFrames();
        roomForTitle();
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
        if (!event->spontaneous())
            return;
        if (this->geometry().topLeft() == m_placed)
            m_placing = false;
        else if (!m_placing)
            m_moved = true; // the user has dragged it
    }

private:
    QMargins frame() const
    {
        if (const std::optional<QMargins> real = wm::FrameOf(xcb_window_t(this->internalWinId())))
            return *real;
        if (wm::AnnouncesFrames())
            return wm::UsualFrame();
        return this->windowHandle() ? this->windowHandle()->frameMargins() : QMargins();
    }

    // Wide enough for the window manager to show the title whole beside its
    // icon and buttons: window managers draw titles in a larger, bold font,
    // and their buttons about as wide as the title bar is high.
    void roomForTitle()
    {
        QFont font = this->font();
        font.setBold(true);
        font.setPixelSize(16);
        const QMargins m = frame();
        // (a title bar of usual height where the frame is not known yet)
        const int bar = m.top() > 0 ? std::min(m.top(), 32) : 32;
        const int width = QFontMetrics(font).horizontalAdvance(this->windowTitle()) + 6 * bar - m.left() - m.right();
        // A message box makes itself as wide as what it lays out needs.
        if (auto *buttons = this->template findChild<QDialogButtonBox *>(); buttons && this->layout()) {
            const QMargins inside = this->layout()->contentsMargins();
            buttons->setMinimumWidth(width - inside.left() - inside.right());
        }
        this->setMinimumWidth(std::min(width, this->maximumWidth()));
    }

    void centre()
    {
        QScreen *screen = QGuiApplication::primaryScreen();
        if (!screen)
            return;
        const QMargins m = frame();
        const QSize outer = this->size().grownBy(m);
        const QPoint middle = screen->availableGeometry().center();
        const QPoint client(middle.x() - (outer.width() - 1) / 2 + m.left(),
                            middle.y() - (outer.height() - 1) / 2 + m.top());
        if (client == this->geometry().topLeft())
            return;
        // The client's own place: the window manager then puts the frame around it.
        m_placed = client;
        m_placing = true;
        this->setGeometry(QRect(client, this->size()));
    }

    bool m_moved = false, m_placing = false;
    QPoint m_placed;
};

// The keyboard goes back to the window the box was shown over once it
// closes: a box of ours belongs to no window, and mutter 48 then gives the
// keyboard to none.
class KeyboardBack {
public:
    ~KeyboardBack()
    {
        if (m_window && m_window->isVisible() && QApplication::activeWindow() != m_window)
            m_window->activateWindow();
    }

private:
    QPointer<QWidget> m_window = QApplication::activeWindow();
};

// A path keeps its start and its file name; the folders between give way.
QString elided(const QString &word, const QFontMetrics &metrics, int width)
{
    const qsizetype slash = word.lastIndexOf(QLatin1Char('/'));
    const QString name = word.mid(slash);
    if (slash > 0 && metrics.horizontalAdvance(name + QStringLiteral("…")) <= width * 2 / 3)
        return metrics.elidedText(word.left(slash), Qt::ElideRight, width - metrics.horizontalAdvance(name)) + name;
    return metrics.elidedText(word, Qt::ElideMiddle, width);
}

QMessageBox::StandardButton showBox(QMessageBox::Icon icon, const QString &text,
                                    QMessageBox::StandardButtons buttons = QMessageBox::Ok)
{
    Centred<QMessageBox> box(icon, title(), QString(), buttons);
    box.setText(FitWordsToScreen(text, box));
    // Our texts are plain; a carriage return is shown as a line break.
    box.setTextFormat(Qt::PlainText);
    if (buttons.testFlag(QMessageBox::No)) {
        box.setDefaultButton(QMessageBox::Yes);
        box.setEscapeButton(QMessageBox::No);
    }
    MakeModalInFront(box);
    const KeyboardBack back;
    return QMessageBox::StandardButton(box.exec());
}

} // namespace

void MakeModalInFront(QWidget &dialog)
{
    dialog.setWindowModality(Qt::ApplicationModal);
    // After the modality, which sets the window's flags anew: in front of our
    // stay-on-top windows, which would otherwise cover it.
    dialog.setWindowFlag(Qt::WindowStaysOnTopHint);
}

QString FitWordsToScreen(const QString &text, const QWidget &box)
{
    // A message box wraps its text at this width, as wide as it makes any box;
    // a word it cannot wrap would widen the box past the screen.
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return text;
    const int width = qMin(screen->availableGeometry().width() / 2, 500);
    const QFontMetrics metrics = box.fontMetrics();
    static const QRegularExpression word(QStringLiteral("\\S+"));
    QString fitted;
    qsizetype done = 0;
    for (const QRegularExpressionMatch &m : word.globalMatch(text)) {
        fitted += text.mid(done, m.capturedStart() - done);
        fitted += metrics.horizontalAdvance(m.captured()) > width ? elided(m.captured(), metrics, width) : m.captured();
        done = m.capturedEnd();
    }
    return fitted + text.mid(done);
}

void ShowMessage(const QString &text)
{
    showBox(QMessageBox::NoIcon, text);
}

void ShowErrorBox(const QString &text)
{
    showBox(QMessageBox::Critical, text);
}

bool ShowErrorQuestion(const QString &text)
{
    return showBox(QMessageBox::Critical, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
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
    MakeModalInFront(box);
    if (auto *edit = box.findChild<QLineEdit *>()) {
        edit->setMaxLength(255);
        edit->selectAll();
    }
    const KeyboardBack back;
    if (box.exec() == QDialog::Accepted)
        return box.textValue();
    return defaultText;
}
