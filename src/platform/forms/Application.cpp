#include "forms/Application.h"
#include "forms/Dialogs.h"
#include "base/Exceptions.h"
#include "forms/Forms.h"
#include "desktop/WindowPlacement.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QScreen>
#include <QThread>
#include <QTranslator>
#include <new>

TApplication *Application = nullptr;

namespace {

// Every coordinate of the program is a physical pixel on the X server: Qt must
// not scale.
void usePhysicalPixels()
{
    // On a Wayland desktop Qt would pick Wayland, where windows cannot be placed.
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    qunsetenv("QT_SCALE_FACTOR");
    qunsetenv("QT_SCREEN_SCALE_FACTORS");
    qunsetenv("QT_FONT_DPI");
    qunsetenv("QT_AUTO_SCREEN_SCALE_FACTOR");
}

} // namespace

TApplication::TApplication(int &argc, char **argv)
{
    usePhysicalPixels();
    m_app = std::make_unique<QApplication>(argc, argv);
    // Only closing the main window ends the program; a marker may be the last visible window.
    QApplication::setQuitOnLastWindowClosed(false);
    desktop::WindowPlacement::AskEarly();
    auto *german = new QTranslator(m_app.get());
    if (german->load(QStringLiteral("qtbase_de"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(german);
    Application = this;
}

TApplication::~TApplication()
{
    // The windows go before the application object they live in.
    for (auto it = m_forms.rbegin(); it != m_forms.rend(); ++it)
        delete *it;
    m_forms.clear();
    if (Application == this)
        Application = nullptr;
}

void TApplication::Loaded(TForm *form)
{
    m_forms.append(form);
    form->Loaded();
}

void TApplication::ShowMainForm()
{
    if (m_mainForm)
        m_mainForm->Show();
}

int TApplication::Run()
{
    ShowMainForm();
    if (m_terminated)
        return 0;
    return QApplication::exec();
}

void TApplication::ProcessMessages()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    // What follows from hiding a window includes its frame leaving the screen,
    // which a busy window manager does late: that is waited for, a few seconds
    // at most.
    const QDeadlineTimer deadline(4000);
    for (TForm *form : m_forms)
        while (!form->isVisible() && !form->OffScreen() && !deadline.hasExpired())
            QThread::msleep(5);
}

void TApplication::Terminate()
{
    m_terminated = true;
    // Leaves every running loop, the nested ones of open message boxes included.
    QCoreApplication::exit(0);
}

bool TApplication::Terminated() const
{
    return m_terminated;
}

QString TApplication::Title() const
{
    return TitleFromFileName(QCoreApplication::applicationFilePath());
}

QString TApplication::TitleFromFileName(const QString &path)
{
    QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.indexOf(QLatin1Char('.'));
    if (dot >= 0)
        name.truncate(dot);
    if (name.size() > 1)
        name = name.left(1) + name.mid(1).toLower();
    return name;
}

QString TApplication::WithFullStop(const QString &text)
{
    if (!text.isEmpty() && text.back() > QLatin1Char('.'))
        return text + QLatin1Char('.');
    return text;
}

void TApplication::Guard(const std::function<void()> &handler)
{
    try {
        handler();
    } catch (const Exception &e) {
        ShowException(e.Message());
    } catch (const std::bad_alloc &) {
        ShowException(msg::OutOfResources);
    } catch (const std::exception &e) {
        ShowException(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        ShowException(msg::OutOfResources);
    }
}

void TApplication::ShowException(const QString &message)
{
    // The message box itself may fail for lack of memory; nothing may escape.
    try {
        ShowErrorBox(WithFullStop(message));
    } catch (...) {
    }
}
