#include "forms/Application.h"
#include "forms/Dialogs.h"
#include "base/Exceptions.h"
#include "forms/Forms.h"
#include "forms/TestHooks.h"
#include "desktop/WindowPlacement.h"
#include "screen/Screen.h"

#include <QApplication>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHash>
#include <QIcon>
#include <QLibraryInfo>
#include <QProxyStyle>
#include <QMessageBox>
#include <QScreen>
#include <QTranslator>
#include <cstdio>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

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

// Qt asks the session bus as soon as a menu bar exists, and the portal code
// asks it under XWayland. Where the session advertises none, D-Bus would start
// one through the X server (dbus-launch) that outlives the program and leaves
// a file in ~/.dbus; an address of an unknown kind makes every attempt fail
// at once instead.
void startNoSessionBus()
{
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return;
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    struct stat bus;
    if (!runtime.isEmpty() && ::stat((runtime + "/bus").constData(), &bus) == 0 && S_ISSOCK(bus.st_mode)
        && bus.st_uid == ::getuid())
        return; // D-Bus finds the user's bus there by itself
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
}

// Qt's style makes a standard icon anew on every call, and painting it files its
// pixmaps in the global pixmap cache under that new icon's key, never to be
// asked for again. Every box and input box would add its icons there, and the
// program would grow with each one until the cache's limit of 10 MB. This style
// hands out one icon of each kind.
class OneIconEach : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;

    QIcon standardIcon(StandardPixmap which, const QStyleOption *option, const QWidget *widget) const override
    {
        if (option) // drawn for one widget's state
            return QProxyStyle::standardIcon(which, option, widget);
        const Qt::LayoutDirection direction = widget ? widget->layoutDirection() : QGuiApplication::layoutDirection();
        const int key = int(which) * 2 + (direction == Qt::RightToLeft);
        auto known = m_icons.constFind(key);
        if (known == m_icons.cend())
            known = m_icons.insert(key, QProxyStyle::standardIcon(which, option, widget));
        return *known;
    }

private:
    mutable QHash<int, QIcon> m_icons;
};

} // namespace

TApplication::TApplication(int &argc, char **argv)
{
    usePhysicalPixels();
    startNoSessionBus();
    m_app = std::make_unique<QApplication>(argc, argv);
    QApplication::setStyle(new OneIconEach(QApplication::style()->name()));
    // Only closing the main window ends the program; a marker may be the last visible window.
    QApplication::setQuitOnLastWindowClosed(false);
    desktop::WindowPlacement::AskEarly();
    UseScreenFormatForNewBitmaps();
    auto *german = new QTranslator(m_app.get());
    if (german->load(QStringLiteral("qtbase_de"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(german);
    Application = this;
    if (const QString labels = qEnvironmentVariable("KACHELFANG_TEST_LABELS"); !labels.isEmpty())
        ReportLabels(labels);
    // The fonts are first needed when the control window draws its text: they
    // are looked up meanwhile, while the windows are made and the window
    // manager takes them on. (Qt's font database serves every thread.)
    m_fonts = std::thread([] { QFontDatabase::families(); });
}

TApplication::~TApplication()
{
    if (m_fonts.joinable())
        m_fonts.join();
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
    desktop::WindowPlacement::Await(4000, [this] {
        for (TForm *form : m_forms)
            if (!form->isVisible() && !form->OffScreen())
                return false;
        return true;
    });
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

void TApplication::ShowStartupFailure(int &argc, char **argv, const QString &text)
{
    std::fprintf(stderr, "kachelfang: %s\n", text.toLocal8Bit().constData());
    if (qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return;
    // Qt falls back to the invisible "minimal" platform when it cannot reach a
    // Wayland compositor; then the message stays on standard error only.
    qputenv("QT_QPA_PLATFORM", "wayland;minimal");
    QApplication app(argc, argv);
    if (QGuiApplication::platformName() != QLatin1String("wayland"))
        return;
    QTranslator german;
    if (german.load(QStringLiteral("qtbase_de"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(&german);
    QMessageBox box(QMessageBox::Critical, TitleFromFileName(QString::fromLocal8Bit(argv[0])), text, QMessageBox::Ok);
    box.exec();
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
    std::function<void()> remedy;
    try {
        handler();
    } catch (const Exception &e) {
        if (!e.Remedy())
            ShowException(e.Message());
        else if (AskToMend(e.Message()))
            remedy = e.Remedy();
    } catch (const std::bad_alloc &) {
        ShowException(msg::OutOfResources);
    } catch (const std::exception &e) {
        ShowException(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        ShowException(msg::OutOfResources);
    }
    if (remedy)
        Guard(remedy);
}

bool TApplication::AskToMend(const QString &question)
{
    try {
        return ShowErrorQuestion(question);
    } catch (...) {
        return false;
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
