// The scanner layer against SANE's test backend: every frame layout and depth reaches the same
// 24-bit picture, and the layer's handles and source are let go on every path.
#include "ImageTabFixture.h"
#include "SaneDevice.h"
#include "ScannerFixture.h"
#include "twain.h"

#include <QImage>
#include <gtest/gtest.h>

namespace {

class ScannerLayerTest : public testing::Test
{
protected:
    void SetUp() override { UseTestBackend(); }
    void TearDown() override
    {
        scanner::CloseSource();
        EXPECT_EQ(scanner::LiveImageCount(), 0);
    }
};

// Whether a picture is one colour throughout.
bool allPixels(const QImage &image, QRgb colour)
{
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixel(x, y) != colour)
                return false;
        }
    }
    return true;
}

struct LayoutCase
{
    const char *name;
    OptionList reference; // the layout every other is compared with
    OptionList variant;
    friend void PrintTo(const LayoutCase &c, std::ostream *os) { *os << c.name; }
};

class FrameLayoutTest : public ScannerLayerTest, public testing::WithParamInterface<LayoutCase>
{
};

TEST_P(FrameLayoutTest, GivesTheSamePicture)
{
    const QImage reference = scanOnce(testSource(kFlatbed, GetParam().reference));
    Failure why;
    const QImage variant = scanOnce(testSource(kFlatbed, GetParam().variant), &why);
    ASSERT_FALSE(reference.isNull());
    ASSERT_FALSE(variant.isNull()) << why.russian().toStdString();
    EXPECT_EQ(reference.format(), QImage::Format_BGR888);
    EXPECT_EQ(variant.format(), QImage::Format_BGR888);
    EXPECT_EQ(reference.size(), QSize(78, 98)); // 80 x 100 mm at 25 dpi
    EXPECT_TRUE(samePixels(reference, variant));
}

const OptionList kGreyGrid{{"mode", "Gray"}, {"test-picture", "Grid"}};

INSTANTIATE_TEST_SUITE_P(
    Layouts, FrameLayoutTest,
    testing::Values(
        // Red, green and blue frames of a three-pass scanner, in either order, make one picture.
        LayoutCase{"ThreePassRgb", {}, {{"three-pass", "true"}, {"three-pass-order", "RGB"}}},
        LayoutCase{"ThreePassBgr", {}, {{"three-pass", "true"}, {"three-pass-order", "BGR"}}},
        // The 16-bit colour pattern differs from the 8-bit one; the grid does not.
        LayoutCase{"Colour16Bit", {{"test-picture", "Grid"}}, {{"test-picture", "Grid"}, {"depth", "16"}}},
        LayoutCase{"ThreePass16Bit", {{"depth", "16"}}, {{"depth", "16"}, {"three-pass", "true"}}},
        // The grid is black and white only: line art (1 is black) and 16-bit grey agree with 8-bit.
        LayoutCase{"LineArt", kGreyGrid, {{"mode", "Gray"}, {"test-picture", "Grid"}, {"depth", "1"}}},
        LayoutCase{"Grey16Bit", kGreyGrid, {{"mode", "Gray"}, {"test-picture", "Grid"}, {"depth", "16"}}},
        // Reads a few bytes at a time, and non-blocking reads through the select descriptor.
        // (Non-blocking reads without it are left out: the backend's reader thread then races
        // the first read and sometimes ends the frame early.)
        LayoutCase{"ShortReads", {}, {{"read-limit", "true"}, {"read-limit-size", "7"}}},
        LayoutCase{"SelectDescriptor", {}, {{"non-blocking", "true"}, {"select-fd", "true"}}},
        LayoutCase{"BlockingSelect", {}, {{"select-fd", "true"}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ScannerLayerTest, GreyIsCopiedToAllThreeChannels)
{
    const QImage white = scanOnce(testSource(kFlatbed, {{"mode", "Gray"}, {"test-picture", "Solid white"}}));
    const QImage black =
        scanOnce(testSource(kFlatbed, {{"mode", "Gray"}, {"depth", "1"}, {"test-picture", "Solid black"}}));
    EXPECT_TRUE(allPixels(white, qRgb(255, 255, 255)));
    EXPECT_TRUE(allPixels(black, qRgb(0, 0, 0)));
}

TEST_F(ScannerLayerTest, ColourPatternKeepsItsChannelOrder)
{
    const QImage picture = scanOnce(testSource(kFlatbed));
    ASSERT_FALSE(picture.isNull());
    // Values of the backend's pattern at 25 dpi, as scanimage writes them.
    EXPECT_EQ(picture.pixel(3, 6), qRgb(255, 0, 0));
    EXPECT_EQ(picture.pixel(3, 16), qRgb(0, 255, 0));
    EXPECT_EQ(picture.pixel(1, 28), qRgb(0, 0, 255));
    EXPECT_EQ(picture.pixel(3, 0), qRgb(85, 85, 85));
}

TEST_F(ScannerLayerTest, FeederDeliversTenPagesThenNone)
{
    scanner::SetSourceSettings(testSource(kFeeder));
    scanner::SetMultiTransfer(true);
    int pages = 0;
    Failure why;
    while (const scanner::ImageHandle handle = scanner::AcquireNext(&why)) {
        ++pages;
        EXPECT_EQ(scanner::ImageWidth(handle), 78);
        EXPECT_TRUE(scanner::ImagePalette(handle).isEmpty());
        scanner::ReleaseImage(handle);
        ASSERT_LE(pages, 10);
    }
    EXPECT_EQ(pages, 10);
    EXPECT_EQ(why.cause(), Failure::Cause::Other);
    EXPECT_TRUE(scanner::SourceOpen());
    scanner::CloseSource();
    EXPECT_FALSE(scanner::SourceOpen());
}

TEST_F(ScannerLayerTest, SingleTransferTakesOnePageFromTheFeeder)
{
    scanner::SetSourceSettings(testSource(kFeeder));
    scanner::SetMultiTransfer(false);
    const scanner::ImageHandle first = scanner::AcquireNext();
    EXPECT_NE(first, 0u);
    EXPECT_EQ(scanner::AcquireNext(), 0u);
    EXPECT_EQ(scanner::LiveImageCount(), 1);
    scanner::ReleaseImage(first);
    scanner::ReleaseImage(first);
    EXPECT_EQ(scanner::LiveImageCount(), 0);
}

struct FaultCase
{
    const char *status;
    Failure::Cause cause; // Other: no failure
    const char *text;
    friend void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.status; }
};

class ReadStatusTest : public ScannerLayerTest, public testing::WithParamInterface<FaultCase>
{
};

// A status on read ends the acquisition with its fault, drops the page and leaves nothing held.
TEST_P(ReadStatusTest, EndsTheAcquisition)
{
    scanner::SetSourceSettings(testSource(kFeeder, {{"read-return-value", GetParam().status}}));
    scanner::SetMultiTransfer(true);
    Failure why;
    EXPECT_EQ(scanner::AcquireNext(&why), 0u);
    EXPECT_EQ(scanner::AcquireNext(&why), 0u);
    EXPECT_EQ(why.cause(), GetParam().cause);
    EXPECT_EQ(why.russian(), QString::fromUtf8(GetParam().text));
    EXPECT_EQ(scanner::LiveImageCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, ReadStatusTest,
    testing::Values(
        FaultCase{"SANE_STATUS_NO_DOCS", Failure::Cause::Other, ""},
        FaultCase{"SANE_STATUS_CANCELLED", Failure::Cause::Other, ""},
        FaultCase{"SANE_STATUS_JAMMED", Failure::Cause::PaperJam, "замятие бумаги"},
        FaultCase{"SANE_STATUS_COVER_OPEN", Failure::Cause::CoverOpen, "открыта крышка сканера"},
        FaultCase{"SANE_STATUS_DEVICE_BUSY", Failure::Cause::DeviceBusy, "сканер занят"},
        FaultCase{"SANE_STATUS_IO_ERROR", Failure::Cause::DeviceFault, "ошибка связи со сканером"},
        FaultCase{"SANE_STATUS_NO_MEM", Failure::Cause::OutOfMemory, "недостаточно памяти"},
        FaultCase{"SANE_STATUS_ACCESS_DENIED", Failure::Cause::AccessDenied, "нет доступа к сканеру"},
        FaultCase{"SANE_STATUS_INVAL", Failure::Cause::Refused, "параметры не приняты"}),
    [](const auto &info) { return std::string(info.param.status).substr(12); });

// The backend's reader thread is stopped at every cancel and at every end of a page, many times
// over, both while it is still writing and just after it has written its last byte. A stop that
// lands inside the allocator freezes the process, usually within a few thousand rounds.
TEST_F(ScannerLayerTest, ManyStoppedReadsLeaveTheDeviceWorking)
{
    const Watchdog watchdog("ManyStoppedReadsLeaveTheDeviceWorking", std::chrono::seconds(120));
    scanner::SaneDevice device(QStringLiteral("test:0"));
    ASSERT_TRUE(device.isOpen());
    const auto apply = [&device](const OptionList &options) {
        for (const auto &[name, value] : options) {
            ASSERT_TRUE(device.setOption(name, value)) << name.toStdString();
        }
    };
    apply(testSource(kFlatbed, {{"read-return-value", "SANE_STATUS_COVER_OPEN"}}).options);
    for (int round = 0; round < 8000; ++round) {
        const scanner::ReadOutcome outcome = device.readImage({});
        ASSERT_EQ(outcome.end, scanner::ReadOutcome::End::Failed) << round;
        ASSERT_EQ(outcome.failure.cause(), Failure::Cause::CoverOpen) << round;
        device.cancel();
    }
    apply({{"read-return-value", "Default"}});
    for (int round = 0; round < 500; ++round) {
        const scanner::ReadOutcome outcome = device.readImage({});
        ASSERT_EQ(outcome.end, scanner::ReadOutcome::End::Image) << round;
        ASSERT_EQ(outcome.image.size(), QSize(78, 98)) << round;
        device.cancel();
    }
}

TEST_F(ScannerLayerTest, RefusedOptionsAndMissingDevicesAreFaults)
{
    scanner::SetSourceSettings(testSource(kFlatbed, {{"mode", "Sepia"}}));
    scanner::SetMultiTransfer(true);
    Failure why;
    EXPECT_EQ(scanner::AcquireNext(&why), 0u);
    EXPECT_EQ(why.cause(), Failure::Cause::Refused);
    scanner::CloseSource();

    scanner::SetSourceSettings(testSource(kFlatbed, {{"no-such-option", "1"}}));
    why = Failure();
    EXPECT_EQ(scanner::AcquireNext(&why), 0u);
    EXPECT_EQ(why.cause(), Failure::Cause::Refused);
    scanner::CloseSource();

    scanner::SourceSettings missing = testSource(kFlatbed);
    missing.device = QStringLiteral("test:9");
    scanner::SetSourceSettings(missing);
    why = Failure();
    EXPECT_EQ(scanner::AcquireNext(&why), 0u);
    EXPECT_EQ(why.cause(), Failure::Cause::NoDevice);
    EXPECT_FALSE(scanner::SourceOpen());
}

TEST_F(ScannerLayerTest, DrawImageClipsToTheTarget)
{
    scanner::SetSourceSettings(testSource(kFlatbed));
    const scanner::ImageHandle handle = scanner::AcquireNext();
    ASSERT_NE(handle, 0u);
    QImage whole(scanner::ImageWidth(handle), scanner::ImageHeight(handle), QImage::Format_BGR888);
    scanner::DrawImage(whole, 0, 0, whole.width(), whole.height(), handle);
    QImage part(20, 10, QImage::Format_BGR888);
    part.fill(Qt::white);
    scanner::DrawImage(part, 5, 2, 100, 100, handle);
    EXPECT_EQ(part.pixel(4, 1), qRgb(255, 255, 255));
    EXPECT_EQ(part.pixel(5, 2), whole.pixel(0, 0));
    EXPECT_EQ(part.pixel(19, 9), whole.pixel(14, 7));
    scanner::ReleaseImage(handle);
}

// A hand scanner does not know its height beforehand: the image is as long as the data.
TEST_F(ScannerLayerTest, HandScannerImageTakesTheRowsThatCame)
{
    Failure why;
    const QImage picture =
        scanOnce(testSource(kFlatbed, {{"hand-scanner", "true"}, {"test-picture", "Solid white"}}), &why);
    ASSERT_FALSE(picture.isNull()) << why.russian().toStdString();
    EXPECT_EQ(picture.width(), 108); // the backend's fixed 110 mm at 25 dpi
    EXPECT_GT(picture.height(), 0);
    EXPECT_TRUE(allPixels(picture, qRgb(255, 255, 255)));
}

} // namespace
