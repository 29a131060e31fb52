// What the command-line tools share: their exit codes, their messages on stderr in the
// terminal's encoding, and the opening of main() that reads the arguments.
#pragma once

#include <QCommandLineParser>
#include <QString>
#include <QStringList>

#include <optional>

namespace cli {

constexpr int kRunError = 1;
constexpr int kUsageError = 2;

// One line on stderr, in the file-name encoding of the system.
void Say(const QString &text);

// The arguments as the program received them, decoded the way file names are.
QStringList NativeArguments(int argc, char **argv);

// The help text on stdout.
void PrintHelp(const QCommandLineParser &parser);

// Reads the arguments with `parse` (which gives an error text, or nothing when the arguments
// are good). Returns the exit code when the tool is done already: a usage error was said, or
// the help was printed; nothing when it should go on with `options`.
template <class Options, class Parse>
std::optional<int> ReadArguments(const QString &program, int argc, char **argv, QCommandLineParser &parser,
                                 Options &options, Parse parse)
{
    if (const std::optional<QString> error = parse(NativeArguments(argc, argv), parser, options)) {
        Say(QStringLiteral("%1: %2").arg(program, *error));
        Say(QStringLiteral("Try '%1 --help'.").arg(program));
        return kUsageError;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        PrintHelp(parser);
        return 0;
    }
    return std::nullopt;
}

} // namespace cli
