// The desktop entry as the menus read it: desktop-file-validate finds nothing to say, not even a
// hint (an entry of two main categories is listed in two menus).
#include "RunProgram.h"

#include <QStandardPaths>
#include <gtest/gtest.h>

TEST(DesktopEntry, ValidatesWithoutErrorsOrHints)
{
    const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    if (validator.isEmpty())
        GTEST_SKIP() << "desktop-file-validate (desktop-file-utils) is not installed";
    const ProgramRun run = runProgram(validator, {QStringLiteral(FOCALIS_DESKTOP_ENTRY)});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out.toStdString() + run.err.toStdString(), "");
}
