#include "Startup.h"
#include "desktop/Desktop.h"
#include "forms/Dialogs.h"

#include <cstdio>
#include <stdexcept>

int main(int argc, char **argv)
{
    if (!desktop::XServerReachable()) {
        TApplication::ShowStartupFailure(argc, argv, desktop::NoXServer);
        return 1;
    }
    TApplication application(argc, argv);
    if (!desktop::RequirePaintableScreen())
        return 1;
    // Said before the windows come up; the program runs on, but cannot capture.
    const QString noScreen = desktop::ScreenAccessProblem();
    if (!noScreen.isEmpty()) {
        std::fprintf(stderr, "kachelfang: %s\n", noScreen.toLocal8Bit().constData());
        ShowMessage(noScreen);
    }
    try {
        CreateForms();
    } catch (const std::logic_error &e) {
        std::fprintf(stderr, "kachelfang: %s\n", e.what());
        return 1;
    }
    desktop::PrepareScreenWhenInFront(Application->MainForm());
    return Application->Run();
}
