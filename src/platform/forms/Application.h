#pragma once
// The application object: start-up of Qt as the program needs it, the main
// window, the message loop, and the guard that every event handler runs in.
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <thread>

class QApplication;
class TForm;

class TApplication {
public:
    TApplication(int &argc, char **argv);
    ~TApplication();

    // Creates a window from its definition; the first one created is the main window.
    template <class F> void CreateForm(F *&reference)
    {
        reference = new F();
        if (!m_mainForm)
            m_mainForm = reference;
        Loaded(reference);
    }
    // Shows the main window and runs the message loop until the main window closes.
    int Run();
    void ShowMainForm();
    // Lets through what waits, the window manager's part of hiding our windows included.
    void ProcessMessages();
    void Terminate();
    bool Terminated() const;

    TForm *MainForm() const { return m_mainForm; }
    // The caption of every message box: the program's file name, see TitleFromFileName.
    QString Title() const;

    // Runs an event handler; an error it does not catch ends it and is shown
    // here. An error that carries a remedy asks whether to mend it, and on
    // "Ja" the remedy runs, guarded in turn.
    void Guard(const std::function<void()> &handler);
    void ShowException(const QString &message);
    bool AskToMend(const QString &question);

    // Before the application object, when the program cannot start: tells why
    // on standard error and, on a Wayland desktop where Qt can show one
    // without an X server, in a box.
    static void ShowStartupFailure(int &argc, char **argv, const QString &text);

    static QString TitleFromFileName(const QString &path);
    static QString WithFullStop(const QString &text);

private:
    void Loaded(TForm *form);

    std::unique_ptr<QApplication> m_app;
    TForm *m_mainForm = nullptr;
    QList<TForm *> m_forms;
    bool m_terminated = false;
    std::thread m_fonts;
};

extern TApplication *Application;
