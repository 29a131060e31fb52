// The manual pages name every option the programs' own help lists, so an option added to a
// program cannot go missing from its page.
#include "FileBytes.h"
#include "RunProgram.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

#include <string>

namespace {

struct ManCase
{
    friend void PrintTo(const ManCase &c, std::ostream *os) { *os << c.name; }
    const char *name;
    const char *program;
    const char *page;
};

class ManPageTest : public testing::TestWithParam<ManCase>
{
};

TEST_P(ManPageTest, NamesEveryOptionOfTheHelp)
{
    const ManCase &c = GetParam();
    const ProgramRun help = runProgram(QString::fromUtf8(c.program), {QStringLiteral("--help")});
    ASSERT_EQ(help.exitCode, 0);
    // Options begin a line of the help, two spaces in: "  -o, --output <file>", "  --align", "  -W <WIDTH>".
    QStringList options;
    const QRegularExpression option(QStringLiteral("^ {2}((?:-\\w|--[\\w-]+)(?:, --[\\w-]+)?)"),
                                    QRegularExpression::MultilineOption);
    for (auto match = option.globalMatch(QString::fromUtf8(help.out)); match.hasNext();)
        options += match.next().captured(1).split(QStringLiteral(", "));
    ASSERT_GE(options.size(), 4) << help.out.toStdString();
    // In the page's source every '-' of an option is written "\-".
    const QString page = QString::fromUtf8(readFileBytes(QString::fromUtf8(c.page)));
    ASSERT_FALSE(page.isEmpty()) << c.page;
    for (const QString &name : options) {
        const QString escaped = QString(name).replace(QLatin1Char('-'), QStringLiteral("\\-"));
        const QRegularExpression named(QRegularExpression::escape(escaped) + QStringLiteral("(?![\\w\\\\])"));
        EXPECT_TRUE(named.match(page).hasMatch()) << c.page << " does not name " << name.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, ManPageTest,
                         testing::Values(ManCase{"FocalisStack", FOCALIS_STACK, FOCALIS_STACK_PAGE},
                                         ManCase{"FocalisSample", FOCALIS_SAMPLE, FOCALIS_SAMPLE_PAGE},
                                         ManCase{"FocalisMeasure", FOCALIS_MEASURE, FOCALIS_MEASURE_PAGE}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
