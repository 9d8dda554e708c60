#include "Startup.h"
#include "startup/CommandLine.h"
#include "startup/Desktop.h"
#include "forms/Dialogs.h"
#include "forms/PlainMessage.h"

#include <cstdio>
#include <stdexcept>

namespace {

void tell(const QString &text)
{
    std::fprintf(stderr, "kachelfang: %s\n", text.toLocal8Bit().constData());
}

} // namespace

int main(int argc, char **argv)
{
    if (const int answered = startup::AnswerCommandLine(argc, argv); answered >= 0)
        return answered;
    startup::ForgetMissingFolders();
    if (!startup::XServerReachable()) {
        TApplication::ShowStartupFailure(argc, argv, startup::NoXServer);
        return 1;
    }
    TApplication application(argc, argv);
    if (const QString unpaintable = startup::UnpaintableScreen(); !unpaintable.isEmpty()) {
        tell(unpaintable);
        // For a user who started the program from a menu: drawn by the X server.
        ShowPlainMessage(Application->Title(), unpaintable);
        return 1;
    }
    // Said before the windows come up; the program runs on, but cannot capture.
    const QString noScreen = startup::ScreenAccessProblem();
    if (!noScreen.isEmpty()) {
        tell(noScreen);
        ShowMessage(noScreen);
    }
    try {
        CreateForms();
    } catch (const std::logic_error &e) {
        tell(QString::fromLocal8Bit(e.what()));
        return 1;
    }
    startup::PrepareScreenWhenInFront(Application->MainForm());
    return Application->Run();
}
