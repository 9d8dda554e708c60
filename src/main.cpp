#include "Startup.h"

#include <cstdio>
#include <stdexcept>

int main(int argc, char **argv)
{
    TApplication application(argc, argv);
    try {
        CreateForms();
    } catch (const std::logic_error &e) {
        std::fprintf(stderr, "kachelfang: %s\n", e.what());
        return 1;
    }
    return Application->Run();
}
