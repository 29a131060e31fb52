// Continuous stacking on the video tab: every frame of a fake stream merged in arrival order,
// the result saved once when the user stops, equal to a StackRun of the same frames, the frames
// a too fast stream made the merge skip told at the stop, and the layers the frames take: their
// focus positions' with a focus control, one each up to the relief's levels without.
#include "FakeVideoSource.h"
#include "ImageTabFixture.h"

#include "ContinuousStack.h"
#include "Heights.h"
#include "Metods3d.h"
#include "StackRun.h"
#include "TVideoGrabber.h"
#include "Watchdog.h"
#include "imgtools.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QRegularExpression>
#include <QTest>
#include <QToolButton>

#include <cstring>
#include <set>
#include <vector>

namespace {

// Frames with texture of varying contrast, as a focus knob turned through a specimen.
std::vector<QImage> streamFrames(QSize size, int count)
{
    std::vector<QImage> frames;
    for (int k = 0; k < count; ++k) {
        QImage frame(size, QImage::Format_BGR888);
        const int contrast = 10 + (k * 37) % 90;
        for (int y = 0; y < size.height(); ++y) {
            std::uint8_t *row = frame.scanLine(y);
            for (int x = 0; x < size.width(); ++x) {
                const int band = (x / 8 + k) % 4 == 0 ? contrast : contrast / 4;
                const int v = 120 + (((x * 7 + y * 13 + k) % 5) - 2) * band / 4;
                row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = std::uint8_t(std::clamp(v, 0, 255));
            }
        }
        frames.push_back(frame);
    }
    return frames;
}

QImage loaded(const QString &file)
{
    QImage image;
    LoadImage(file, image);
    return image;
}

bool sameBytes(const QImage &a, const QImage &b)
{
    const QImage x = a.convertToFormat(QImage::Format_BGR888), y = b.convertToFormat(QImage::Format_BGR888);
    if (x.size() != y.size())
        return false;
    for (int r = 0; r < x.height(); ++r)
        if (std::memcmp(x.constScanLine(r), y.constScanLine(r), std::size_t(x.width()) * 3) != 0)
            return false;
    return true;
}

class ContinuousStackingTest : public ImageTabTest
{
protected:
    explicit ContinuousStackingTest(FakeProfile camera = {{}, {"Camera"}, {QSize(160, 120)}, 0})
        : devices{{{"Camera", std::move(camera)}}}
    {
    }
    void SetUp() override
    {
        ImageTabTest::SetUp();
        form->show();
        QCoreApplication::processEvents();
        source = devices.opened;
        ASSERT_NE(source, nullptr);
        ASSERT_TRUE(form->VideoGrabber1->IsPreviewing());
    }
    void setStream(bool on)
    {
        if (form->ToolButtonStream->isChecked() != on)
            form->ToolButtonStream->click();
    }
    QString modelOf(const QString &image) const { return ModelFileName(image, form->ModelDir); }
    // Shows the frames one by one, each once the one before is merged.
    void streamOneByOne(const std::vector<QImage> &frames)
    {
        for (std::size_t k = 0; k < frames.size(); ++k) {
            source->emitFrame(frames[k]);
            const QString shown = QStringLiteral("Кадров: %1").arg(k + 1);
            ASSERT_TRUE(QTest::qWaitFor([&] { return form->LabelLayers->text() == shown; }, 30000))
                << form->LabelLayers->text().toStdString();
        }
    }
    // A heights file an earlier result of the capture's name left; its path.
    QString staleHeights()
    {
        const QString heights = relief::HeightsFileName(form->CaptureFile, form->ModelDir);
        QDir().mkpath(form->ModelDir);
        QFile stale(heights);
        EXPECT_TRUE(stale.open(QIODevice::WriteOnly));
        stale.write("Gwyddion Simple Field 1.0\n");
        return heights;
    }

    // Created before the window, which takes its device list when it is made.
    FakeDevices devices;
    FakeVideoSource *source = nullptr;
};

} // namespace

// A stream no faster than the merge (each frame shown once the one before is merged): every frame
// is merged in arrival order, nothing is written before the stop, and at the stop the sharp image
// and its model are written once and equal a StackRun of the same frames bit for bit.
TEST_F(ContinuousStackingTest, EveryFrameIsMergedAndTheResultSavedOnceAtTheStop)
{
    const Watchdog watchdog(std::chrono::seconds(120));
    const std::vector<QImage> frames = streamFrames(QSize(160, 120), 12);
    setStream(true);
    ASSERT_TRUE(form->ToolButtonStream->isChecked());
    EXPECT_FALSE(form->ToolButtonRest->isEnabled());
    EXPECT_FALSE(form->ToolButtonCup->isEnabled());
    for (std::size_t k = 0; k < frames.size(); ++k) {
        source->emitFrame(frames[k]);
        const QString shown = QStringLiteral("Кадров: %1").arg(k + 1);
        ASSERT_TRUE(QTest::qWaitFor([&] { return form->LabelLayers->text() == shown; }, 30000))
            << form->LabelLayers->text().toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(form->CaptureFile)) << "nothing is written while the stream runs";
    EXPECT_EQ(form->ListBoxImage->count(), 0);

    setStream(false);
    EXPECT_TRUE(messages.shown.empty()) << "no frame skipped: nothing to tell";
    ASSERT_TRUE(QFileInfo::exists(form->CaptureFile));
    EXPECT_EQ(form->ListBoxImage->count(), 1);
    StackRun reference(form->ZoneSize, 0);
    for (std::size_t k = 0; k < frames.size(); ++k)
        reference.Merge(frames[k], int(k));
    EXPECT_TRUE(sameBytes(loaded(form->CaptureFile), reference.Stack()->SharpBmp));
    EXPECT_TRUE(sameBytes(loaded(modelOf(form->CaptureFile)), reference.Stack()->ModelBmp));
    EXPECT_TRUE(sameBytes(*form->CurrentBmp, reference.Stack()->SharpBmp));
    EXPECT_TRUE(form->ToolButtonRest->isEnabled());
    EXPECT_TRUE(form->ToolButtonCup->isEnabled());
    // The stream goes on after the stop without touching the result.
    const QDateTime written = QFileInfo(form->CaptureFile).lastModified();
    source->emitFrame(frames[0]);
    QTest::qWait(50);
    EXPECT_EQ(QFileInfo(form->CaptureFile).lastModified(), written);
}

// The stream keeps no heights between layers: a heights file an earlier result of the name left
// beside the model would be drawn and measured as the new model's, so the stop removes it.
TEST_F(ContinuousStackingTest, AnEarlierResultsHeightsFileDoesNotOutliveTheNewModel)
{
    const Watchdog watchdog(std::chrono::seconds(120));
    const QString heights = staleHeights();
    setStream(true);
    streamOneByOne(streamFrames(QSize(160, 120), 3));
    setStream(false);
    ASSERT_TRUE(QFileInfo::exists(modelOf(form->CaptureFile)));
    EXPECT_FALSE(QFileInfo::exists(heights));
}

// Without the model, the stop takes away the model and heights an earlier result of the name
// left: they described the picture the stop replaced.
TEST_F(ContinuousStackingTest, WithoutTheModelAnEarlierResultsModelDoesNotOutliveIt)
{
    const Watchdog watchdog(std::chrono::seconds(120));
    const QString heights = staleHeights();
    writeImage(modelOf(form->CaptureFile), solidImage(160, 120, Qt::gray));
    form->SaveModel = false;
    setStream(true);
    streamOneByOne(streamFrames(QSize(160, 120), 2));
    setStream(false);
    ASSERT_TRUE(QFileInfo::exists(form->CaptureFile));
    EXPECT_FALSE(QFileInfo::exists(modelOf(form->CaptureFile)));
    EXPECT_FALSE(QFileInfo::exists(heights));
}

// A stream faster than the merge: the frames it skipped are counted beside the result while it
// runs and told at the stop, and merged and skipped frames add up to the frames shown.
TEST_F(ContinuousStackingTest, AStreamFasterThanTheMergeTellsTheFramesSkipped)
{
    const Watchdog watchdog(std::chrono::seconds(120));
    const std::vector<QImage> frames = streamFrames(QSize(160, 120), 4);
    setStream(true);
    // Frames delivered back to back, far faster than any merge of them.
    constexpr int kShown = 400;
    for (int k = 0; k < kShown; ++k)
        source->emitFrame(frames[std::size_t(k) % frames.size()]);
    setStream(false);
    ASSERT_FALSE(messages.shown.empty());
    const QRegularExpression told(QStringLiteral("пропущено кадров: (\\d+) из %1\\.").arg(kShown));
    const QRegularExpressionMatch match = told.match(messages.shown[0].text);
    ASSERT_TRUE(match.hasMatch()) << messages.shown[0].text.toStdString();
    EXPECT_GT(match.captured(1).toInt(), 0);
    EXPECT_TRUE(QFileInfo::exists(form->CaptureFile));
}

namespace {

// A frame sharp in the column band of its focus position (bands 32 pixels wide), flat and faint
// elsewhere: the layer that wins a band is the one of the position that shows it sharp.
QImage bandInFocus(int focus, QSize size)
{
    QImage frame(size, QImage::Format_BGR888);
    for (int y = 0; y < size.height(); ++y) {
        std::uint8_t *row = frame.scanLine(y);
        for (int x = 0; x < size.width(); ++x) {
            const int amplitude = x / 32 == focus ? 60 : 4;
            const int v = 120 + ((x + y) % 2 ? amplitude : -amplitude);
            row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = std::uint8_t(v);
        }
    }
    return frame;
}

class ContinuousFocusTest : public ContinuousStackingTest
{
protected:
    // Focus 0 .. 40 in steps of 1: a layer for every position.
    ContinuousFocusTest() : ContinuousStackingTest({{}, {"Camera"}, {QSize(160, 120)}, 0, true, 40, 1}) {}
};

} // namespace

// With a focus control the frames go to the layers of their focus positions: the knob turned
// 1, 2, 3, back to 2, 3, 4 gives four layers, the frames at one position merged into one, and
// the model's codes follow the focus, not the order of the frames.
TEST_F(ContinuousFocusTest, FramesAtOneFocusPositionMergeIntoItsLayer)
{
    const Watchdog watchdog(std::chrono::seconds(120));
    source->picture = bandInFocus;
    const std::vector<int> knob{1, 2, 3, 2, 3, 4};
    const std::vector<int> layersSoFar{1, 2, 3, 3, 3, 4};
    setStream(true);
    for (std::size_t k = 0; k < knob.size(); ++k) {
        ASSERT_TRUE(form->VideoGrabber1->SetCameraControl(cc_Focus, false, false, knob[k]));
        source->emitFrame();
        const QString shown = QStringLiteral("Слоёв: %1, кадров: %2").arg(layersSoFar[k]).arg(k + 1);
        ASSERT_TRUE(QTest::qWaitFor([&] { return form->LabelLayers->text() == shown; }, 30000))
            << form->LabelLayers->text().toStdString() << " for " << shown.toStdString();
    }
    setStream(false);
    EXPECT_TRUE(messages.shown.empty());

    StackRun reference(form->ZoneSize, 0);
    for (const int position : knob)
        reference.Merge(bandInFocus(position, QSize(160, 120)), position);
    const QImage model = loaded(modelOf(form->CaptureFile));
    EXPECT_TRUE(sameBytes(model, reference.Stack()->ModelBmp));
    EXPECT_TRUE(sameBytes(loaded(form->CaptureFile), reference.Stack()->SharpBmp));
    // The middle of each band carries the code of the band's focus position; four codes in all.
    std::set<int> codes;
    for (int y = 0; y < model.height(); ++y)
        for (int x = 0; x < model.width(); ++x)
            codes.insert(qBlue(model.pixel(x, y)));
    EXPECT_EQ(codes, (std::set<int>{HeightCode(1), HeightCode(2), HeightCode(3), HeightCode(4)}));
    for (int band = 1; band <= 4; ++band)
        EXPECT_EQ(qBlue(model.pixel(band * 32 + 16, 60)), HeightCode(band)) << band;
}

// Without a focus control each frame takes a layer of its own until the relief's levels are used
// up; then the frames are no longer added, the count says so, and the user is told once, at
// once, not at the stop.
TEST_F(ContinuousStackingTest, WithoutAFocusControlTheLevelsUsedUpStopTheLayersAndAreTold)
{
    const Watchdog watchdog(std::chrono::seconds(120));
    const std::vector<QImage> frames = streamFrames(QSize(160, 120), 4);
    setStream(true);
    for (int k = 0; k < kDistinctLevels; ++k) {
        source->emitFrame(frames[std::size_t(k) % frames.size()]);
        const QString shown = QStringLiteral("Кадров: %1").arg(k + 1);
        ASSERT_TRUE(QTest::qWaitFor([&] { return form->LabelLayers->text() == shown; }, 30000))
            << form->LabelLayers->text().toStdString();
    }
    EXPECT_TRUE(messages.shown.empty());
    for (int k = 0; k < 3; ++k)
        source->emitFrame(frames[0]);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !messages.shown.empty(); }, 10000));
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_TRUE(messages.shown[0].text.contains(QStringLiteral("не более %1 уровней").arg(kDistinctLevels)))
        << messages.shown[0].text.toStdString();
    EXPECT_TRUE(messages.shown[0].text.contains(QStringLiteral("больше не добавляются")));
    source->emitFrame(frames[0]);
    QTest::qWait(50);
    EXPECT_EQ(form->LabelLayers->text(),
              QStringLiteral("Кадров: %1, уровни рельефа заняты").arg(kDistinctLevels));
    setStream(false);
    EXPECT_EQ(messages.shown.size(), 1u) << "told once; nothing shares the top level";
    const QImage model = loaded(modelOf(form->CaptureFile));
    StackRun reference(form->ZoneSize, 0);
    for (int k = 0; k < kDistinctLevels; ++k)
        reference.Merge(frames[std::size_t(k) % frames.size()], k);
    EXPECT_TRUE(sameBytes(model, reference.Stack()->ModelBmp));
}
