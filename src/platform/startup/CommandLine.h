#pragma once
// The command line: --help and --version, answered in German without a
// display; anything else the program does not take ends it with code 2.

namespace startup {

// Read before anything needs a display. The exit code when the program has
// already answered, -1 when it goes on to start.
int AnswerCommandLine(int argc, char **argv);

} // namespace startup
