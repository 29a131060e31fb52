// The stored camera settings record: its layout, a missing, short, long or unwritable file,
// and the reserved bytes carried through.
#include "CapSave.h"

#include "FifoWatchdog.h"
#include "FileBytes.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

class CapSaveTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(QDir().mkpath(folder() + "Config"));
    }
    QString folder() const { return dir.path() + "/"; }
    QString file() const { return folder() + "Config/Capture.stp"; }

    // 1288 bytes, each its offset's low byte, with the flips set as given.
    static QByteArray pattern(char vertical, char horizontal)
    {
        QByteArray bytes(int(TCapSave::kFileSize), '\0');
        for (int i = 0; i < bytes.size(); ++i)
            bytes[i] = char(i * 7 + 3);
        bytes[0] = vertical;
        bytes[1] = horizontal;
        return bytes;
    }

    QTemporaryDir dir;
};

TEST_F(CapSaveTest, MissingFileIsCreatedWithZeros)
{
    TCapSave record;
    ASSERT_TRUE(OpenCapSave(record, folder()));
    EXPECT_EQ(record.FilePath, file());
    EXPECT_EQ(readFileBytes(file()), QByteArray(1288, '\0'));
    EXPECT_FALSE(record.FlipVertical());
    EXPECT_FALSE(record.FlipHorizontal());
}

TEST_F(CapSaveTest, ReservedBytesAreCarriedThroughAndAFlipWritesItsByte)
{
    QByteArray stored = pattern(0, 5);
    stored.append("tail beyond the record");
    ASSERT_TRUE(writeFileBytes(file(), stored));
    TCapSave record;
    ASSERT_TRUE(OpenCapSave(record, folder()));
    EXPECT_FALSE(record.FlipVertical());
    EXPECT_TRUE(record.FlipHorizontal());
    // Bytes 20..23 (143, 150, 157, 164) little-endian; the text starts at byte 264.
    EXPECT_EQ(record.Data.Values[0], std::int32_t(0xA49D968Fu));
    EXPECT_EQ(record.Data.Text[0], char(59));

    record.SetFlipVertical(true);
    ASSERT_TRUE(SaveCapSave(record));
    EXPECT_EQ(readFileBytes(file()), pattern(1, 5));
}

TEST_F(CapSaveTest, ShortFileGivesFlipsOffAndIsWrittenWhole)
{
    ASSERT_TRUE(writeFileBytes(file(), pattern(1, 1).left(100)));
    TCapSave record;
    ASSERT_TRUE(OpenCapSave(record, folder()));
    EXPECT_FALSE(record.FlipVertical());
    EXPECT_FALSE(record.FlipHorizontal());
    // Nothing is written until the next save.
    EXPECT_EQ(readFileBytes(file()).size(), 100);
    record.SetFlipHorizontal(true);
    ASSERT_TRUE(SaveCapSave(record));
    QByteArray expected(1288, '\0');
    expected[1] = 1;
    EXPECT_EQ(readFileBytes(file()), expected);
}

TEST_F(CapSaveTest, UnreadableOrUnwritableFileLeavesFlipsOffAndFails)
{
    // A folder where the file should be: it exists, cannot be read and cannot be replaced.
    ASSERT_TRUE(QDir().mkpath(file()));
    TCapSave record;
    record.SetFlipVertical(true);
    EXPECT_TRUE(OpenCapSave(record, folder()));
    EXPECT_FALSE(record.FlipVertical());
    EXPECT_FALSE(SaveCapSave(record));

    TCapSave elsewhere;
    EXPECT_FALSE(OpenCapSave(elsewhere, folder() + "missing/"));
}

// A FIFO in place of the file is a damaged file: flips off, read without waiting for a writer.
TEST_F(CapSaveTest, FifoGivesFlipsOffWithoutWaiting)
{
    FifoWatchdog watchdog({file()});
    ASSERT_TRUE(watchdog.ready());
    TCapSave record;
    record.SetFlipVertical(true);
    EXPECT_TRUE(OpenCapSave(record, folder()));
    EXPECT_FALSE(watchdog.fired()) << "the read waited on the FIFO";
    EXPECT_FALSE(record.FlipVertical());
    EXPECT_FALSE(record.FlipHorizontal());
}

} // namespace
