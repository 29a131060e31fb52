/*
 * Carries text between Qt strings and the terminal: arguments are decoded as file names are,
 * messages go back out in that encoding, help goes to stdout.
 */
#include "CommandLine.h"

#include "diskfile.h"

#include <cstdio>

namespace cli {

void Say(const QString &text)
{
    std::fputs((imgtools::NativeName(text) + '\n').constData(), stderr);
}

QStringList NativeArguments(int argc, char **argv)
{
    QStringList arguments;
    for (int k = 0; k < argc; ++k)
        arguments << imgtools::DecodeNativeName(argv[k]);
    return arguments;
}

void PrintHelp(const QCommandLineParser &parser)
{
    std::fputs(qPrintable(parser.helpText()), stdout);
}

} // namespace cli
