/*
 * Turns the raw argument vector into either a printed answer with an exit code or the signal to go
 * on starting. The arguments are decoded, parsed against three options, and checked for errors
 * before help or version is considered. Errors go to stderr and requested text to stdout, both
 * through the same helper, which encodes for the locale.
 */
#include "startup/CommandLine.h"

#include <QCommandLineParser>
#include <QStringList>
#include <cstdio>

namespace startup {
namespace {

const QString HelpText = QStringLiteral(
    "Aufruf: kachelfang [Option]\n"
    "\n"
    "Nimmt einen Ausschnitt des Bildschirms auf. Zwei Markierungsfenster, \"Links oben\"\n"
    "und \"rechts unten\", rahmen ihn ein; \"Vorschau\" nimmt ihn sofort auf, \"Timer\"\n"
    "nach einem Countdown. Das Bild kommt in die Zwischenablage und in eine Vorschau,\n"
    "aus der es gespeichert und skaliert werden kann.\n"
    "\n"
    "Optionen:\n"
    "  -h, --help     Diese Hilfe zeigen und beenden.\n"
    "  -v, --version  Die Version zeigen und beenden.\n"
    "\n"
    "Kachelfang braucht einen X-Server: eine X11-Sitzung oder XWayland unter Wayland.\n"
    "Mehr dazu: man kachelfang\n");

void print(std::FILE *stream, const QString &text)
{
    std::fputs(text.toLocal8Bit().constData(), stream);
}

// What the user typed for an option the parser knows only by its name.
QString asTyped(const QStringList &arguments, const QString &name)
{
    // The first entry is the program's own path, so the search starts after it.
    for (const QString &argument : arguments.mid(1)) {
        if (argument == QLatin1String("--"))
            break;
        // The parser's names carry no dashes or value: "--foo=3" is cut to "--foo" here, then
        // compared as "foo".
        const QString typed = argument.section(QLatin1Char('='), 0, 0);
        if (typed.startsWith(QLatin1Char('-')) && QStringView(typed).mid(typed.startsWith(QLatin1String("--")) ? 2 : 1) == name)
            return typed;
    }
    return QLatin1Char('-') + name;
}

} // namespace

int AnswerCommandLine(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    QCommandLineParser parser;
    // Makes "-help" mean the same as "--help" instead of the letters h, e, l, p; in turn "-hv" is
    // one unknown option, not two known ones.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption version(QStringList{QStringLiteral("v"), QStringLiteral("version")});
    // A desktop's session manager starts a program again with the session it
    // saved; Qt takes that option itself.
    QCommandLineOption session(QStringLiteral("session"), QString(), QStringLiteral("id"));
    session.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOptions({help, version, session});

    QString error;
    if (!parser.parse(arguments)) {
        const QStringList unknown = parser.unknownOptionNames();
        // Parsing also fails without an unknown name, for example when "--session" lacks its
        // value; the whole call is quoted then.
        error = unknown.isEmpty()
                    ? QStringLiteral("Ungültiger Aufruf \"%1\".").arg(arguments.mid(1).join(QLatin1Char(' ')))
                    : QStringLiteral("Unbekannte Option \"%1\".").arg(asTyped(arguments, unknown.first()));
    } else if (!parser.positionalArguments().isEmpty()) {
        error = QStringLiteral("Unerwartetes Argument \"%1\".").arg(parser.positionalArguments().first());
    }
    // Errors come first, so "--help --foo" returns 2 and shows no help.
    if (!error.isEmpty()) {
        print(stderr, QStringLiteral("kachelfang: %1\nEine Übersicht gibt \"kachelfang --help\".\n").arg(error));
        return 2;
    }
    // Tested before version, so help wins when both are given.
    if (parser.isSet(help)) {
        print(stdout, HelpText);
        return 0;
    }
    if (parser.isSet(version)) {
        print(stdout, QStringLiteral("Kachelfang %1\n").arg(QStringLiteral(KF_VERSION)));
        return 0;
    }
    return -1;
}

} // namespace startup
