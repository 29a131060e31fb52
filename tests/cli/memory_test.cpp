// focalis-stack within the memory it has: a series that cannot fit is refused before any frame
// is merged, and memory that runs out on the way ends the run with a message; either way the
// outputs stay as they were.
#include "TestFrames.h"
#include "imgtools.h"

#include "FileBytes.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true; // it maps terabytes of shadow and replaces malloc
#else
constexpr bool kAddressSanitizer = false;
#endif

struct Outcome
{
    int exitCode = -1; // -1: crashed or hung
    QString err;
};

// A baseline JPEG header claiming 16000 x 16000: the stack of such a first frame keeps 3.3 GB.
QByteArray jpegHeaderClaiming16000()
{
    QByteArray jpg("\xFF\xD8", 2);
    jpg += QByteArray("\xFF\xC0\x00\x11\x08\x3E\x80\x3E\x80\x03\x01\x22\x00\x02\x11\x00\x03\x11\x00", 19);
    jpg += QByteArray("\xFF\xDA\x00\x0C\x03\x01\x00\x02\x00\x03\x00\x00\x3F\x00", 14);
    return jpg + QByteArray(64, '\0') + QByteArray("\xFF\xD9", 2);
}

class FocalisStackMemory : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        if (kAddressSanitizer)
            GTEST_SKIP() << "address limits and a replaced allocator do not mix with AddressSanitizer";
        ASSERT_TRUE(writeFileBytes(sharp(), "previous sharp image"));
        ASSERT_TRUE(writeFileBytes(model(), "previous height map"));
    }

    QString path(const QString &name) const { return dir.filePath(name); }
    QString sharp() const { return path("sharp.bmp"); }
    QString model() const { return path("model.bmp"); }

    QStringList frames(int count, int width, int height)
    {
        QStringList names;
        for (int k = 0; k < count; ++k) {
            names << path(QStringLiteral("frame%1.bmp").arg(k));
            EXPECT_TRUE(SaveImage(names.back(), testframes::texture(width, height, unsigned(k + 1), 0.5)));
        }
        return names;
    }

    // focalis-stack on `frames`, started by `program` (a wrapper, or the tool itself).
    Outcome run(const QString &program, const QStringList &before, const QStringList &frames,
                const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
    {
        QProcess process;
        process.setProcessEnvironment(environment);
        process.start(program, before + QStringList{"-o", sharp(), "-m", model()} + frames);
        Outcome outcome;
        if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit)
            return outcome;
        outcome.exitCode = process.exitCode();
        outcome.err = QString::fromUtf8(process.readAllStandardError());
        return outcome;
    }

    void expectOutputsKept()
    {
        EXPECT_EQ(readFileBytes(sharp()), "previous sharp image");
        EXPECT_EQ(readFileBytes(model()), "previous height map");
    }

    QTemporaryDir dir;
};

// With 3 GB of address space the stack of a 16000 x 16000 first frame cannot exist: the series is
// refused from the headers, before any frame is decoded.
TEST_F(FocalisStackMemory, SeriesThatCannotFitIsRefusedBeforeTheWork)
{
    ASSERT_TRUE(writeFileBytes(path("huge.jpg"), jpegHeaderClaiming16000()));
    const Outcome o = run(QStringLiteral("prlimit"), {"--as=3221225472", QStringLiteral(FOCALIS_STACK)},
                          QStringList{path("huge.jpg")} + frames(2, 40, 30));
    EXPECT_EQ(o.exitCode, 1) << o.err.toStdString();
    EXPECT_TRUE(o.err.contains("not enough memory for this series")) << o.err.toStdString();
    EXPECT_FALSE(o.err.contains("cannot read")) << o.err.toStdString();
    expectOutputsKept();
}

// No allocation of 10 MB succeeds: the stack's sharpness map of a 2000 x 1500 frame (12 MB)
// cannot be made. The run ends with a message and a failure, not a crash.
TEST_F(FocalisStackMemory, MemoryThatRunsOutEndsTheRunWithAMessage)
{
    const QStringList series = frames(2, 2000, 1500);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("LD_PRELOAD", QStringLiteral(FAIL_LARGE_ALLOCATIONS));
    environment.insert("FOCALIS_FAIL_ALLOCATIONS_FROM", QString::number(10 << 20));
    const Outcome o = run(QStringLiteral(FOCALIS_STACK), {}, series, environment);
    EXPECT_EQ(o.exitCode, 1) << o.err.toStdString();
    EXPECT_TRUE(o.err.contains("not enough memory")) << o.err.toStdString();
    expectOutputsKept();
}

} // namespace
