#include "Startup.h"
#include "desktop/Desktop.h"

#include <cstdio>
#include <stdexcept>

int main(int argc, char **argv)
{
    if (!desktop::RequireXServer(argc, argv))
        return 1;
    TApplication application(argc, argv);
    if (!desktop::RequirePaintableScreen())
        return 1;
    desktop::CheckScreenAccess();
    try {
        CreateForms();
    } catch (const std::logic_error &e) {
        std::fprintf(stderr, "kachelfang: %s\n", e.what());
        return 1;
    }
    return Application->Run();
}
