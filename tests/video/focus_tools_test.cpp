// The video tab's focus tools: the focus bracket (positions, settle frames, one merged frame per
// step, the live run's result, agreement with focalis-stack, its remembered choices) and
// autofocus (on a fake camera with a known sharpest focus and on the test microscope); and the
// test microscope's breathing, which only an aligned live run undoes.
#include "FakeVideoSource.h"
#include "FifoWatchdog.h"
#include "ImageTabFixture.h"

#include "FocusBracketDialog.h"
#include "FocusMeasure.h"
#include "FocusSeries.h"
#include "FocusTools.h"
#include "FrameAligner.h"
#include "FrameCapture.h"
#include "Metods3d.h"
#include "StackRun.h"
#include "TestCamera.h"
#include "Watchdog.h"
#include "imgtools.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <cmath>
#include <cstring>
#include <iostream>

namespace {

// A texture whose fine detail fades as the focus leaves `peak`: the sharp texture blended with a
// flat grey, more the farther the focus is, so the sharpness falls on both sides of the peak.
QImage defocusedTexture(int focus, QSize size, int peak)
{
    const double blur = std::min(1.0, std::abs(focus - peak) / 400.0);
    QImage frame(size, QImage::Format_BGR888);
    for (int y = 0; y < size.height(); ++y) {
        std::uint8_t *row = frame.scanLine(y);
        for (int x = 0; x < size.width(); ++x) {
            const int texture = ((x * 7 + y * 13) % 11) * 20 + ((x / 3 + y / 2) % 2) * 30;
            const auto v = std::uint8_t(std::lround(128.0 + (texture - 128.0) * (1.0 - blur)));
            row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = v;
        }
    }
    return frame;
}

// The warnings shown; the live run's own questions (a result file to replace, a run to end) are
// answered "Да" by the log and left out.
std::vector<QString> warnings(const MessageLog &log)
{
    std::vector<QString> texts;
    for (const ShownMessage &m : log.shown)
        if (m.icon != QMessageBox::Question)
            texts.push_back(m.text);
    return texts;
}

std::vector<int> focusWrites(const std::vector<std::string> &log)
{
    std::vector<int> writes;
    for (const std::string &line : log)
        if (line.rfind("focus ", 0) == 0)
            writes.push_back(std::stoi(line.substr(6)));
    return writes;
}

TEST(BracketPositionsTest, VisitTheAskedPositionsOnTheControlsGrid)
{
    struct Case
    {
        const char *name;
        BracketPlan plan;
        FocusRange range;
        std::vector<int> expected;
    };
    const FocusRange fine{true, 0, 900, 1};
    const std::vector<Case> cases{
        {"FiveSteps", {100, 500, 5, 0, 2}, fine, {100, 200, 300, 400, 500}},
        {"Downwards", {500, 100, 3, 0, 2}, fine, {500, 300, 100}},
        {"StepSize", {0, 250, 0, 100, 2}, fine, {0, 100, 200}},
        {"StepSizeDownwards", {300, 0, 0, 150, 2}, fine, {300, 150, 0}},
        {"OneStep", {40, 900, 1, 0, 2}, fine, {40}},
        {"ClampedToTheRange", {-50, 1000, 3, 0, 2}, fine, {0, 450, 900}},
        {"SnappedToTheGrid", {0, 100, 4, 0, 2}, {true, 0, 100, 10}, {0, 30, 70, 100}},
        {"EqualOnTheGridOnce", {0, 20, 5, 0, 2}, {true, 0, 100, 10}, {0, 10, 20}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(BracketPositions(c.plan, c.range), c.expected) << c.name;
}

TEST(PeakSearchTest, FindsThePeakOfAFocusCurveWithinOneStep)
{
    struct Case
    {
        const char *name;
        FocusRange range;
        double peak;
        double (*curve)(double distance);
    };
    const auto narrow = [](double d) { return std::exp(-d * d / (2.0 * 30.0 * 30.0)); };
    const auto broad = [](double d) { return 1.0 / (1.0 + std::abs(d) / 200.0); };
    const std::vector<Case> cases{
        {"NarrowInside", {true, 0, 900, 1}, 437.0, narrow}, {"BroadInside", {true, 0, 900, 1}, 611.0, broad},
        {"AtTheBottom", {true, 0, 900, 1}, 0.0, broad},     {"AtTheTop", {true, 0, 900, 1}, 900.0, narrow},
        {"CoarseGrid", {true, -64, 64, 4}, 13.0, narrow},
    };
    for (const Case &c : cases) {
        PeakSearch search(c.range);
        while (const std::optional<int> p = search.next())
            search.report(*p, c.curve(*p - c.peak));
        EXPECT_LE(std::abs(search.best() - c.peak), c.range.step) << c.name;
        EXPECT_LE(search.measured(), 30) << c.name;
    }
}

// The main window with one fake camera that has a focus control; frames arrive every few
// milliseconds while `streaming` runs.
class FocusFakeTest : public ImageTabTest
{
protected:
    void SetUp() override
    {
        FakeProfile profile;
        profile.focus = true;
        profile.focusMax = 1000;
        devices = std::make_unique<FakeDevices>(
            std::vector<std::pair<QString, FakeProfile>>{{QStringLiteral("Фокусная камера"), profile}});
        ImageTabTest::SetUp();
        showForm();
        ASSERT_NE(devices->opened, nullptr);
        devices->opened->picture = [](int focus, QSize size) { return defocusedTexture(focus, size, kPeak); };
        streaming.setInterval(3);
        QObject::connect(&streaming, &QTimer::timeout, [this] { devices->opened->emitFrame(); });
        streaming.start();
    }
    void TearDown() override
    {
        streaming.stop();
        ImageTabTest::TearDown();
    }

    FocusBracketDialog *openBracket()
    {
        FocusBracketButton(*form)->click();
        return FocusBracketDialogOf(*form);
    }

    static constexpr int kPeak = 637;
    std::unique_ptr<FakeDevices> devices;
    QTimer streaming;
};

TEST_F(FocusFakeTest, BracketMergesTheSettledFrameOfEachPositionInTurn)
{
    const Watchdog watchdog(std::chrono::seconds(60));
    std::vector<std::pair<int, int>> merged; // focus shown, frames since the move before it
    FocusBracket bracket(*form->VideoGrabber1, {100, 300, 500, 700}, 3, [&](const QImage &frame) {
        merged.emplace_back(frame.text(QStringLiteral("focus")).toInt(),
                            frame.text(QStringLiteral("sinceMove")).toInt());
        return true;
    });
    bool complete = false, done = false;
    QObject::connect(&bracket, &FocusBracket::finished, [&](bool c, const QString &) {
        complete = c;
        done = true;
    });
    devices->log.clear();
    bracket.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 20000));
    EXPECT_TRUE(complete);
    EXPECT_EQ(focusWrites(devices->log), (std::vector<int>{100, 300, 500, 700}));
    ASSERT_EQ(merged.size(), 4u);
    for (std::size_t i = 0; i < merged.size(); ++i) {
        EXPECT_EQ(merged[i].first, 100 + 200 * int(i)) << i;
        // The third frame after the move at the earliest (0-based count: two came before it).
        EXPECT_GE(merged[i].second, 2) << i;
    }
}

TEST_F(FocusFakeTest, DialogRunsTheSeriesIntoTheLiveRunAndCancelStopsIt)
{
    const Watchdog watchdog(std::chrono::seconds(60));
    FocusBracketDialog *dialog = openBracket();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isModal() || dialog->windowModality() != Qt::NonModal);
    dialog->EditStart->setValue(200);
    dialog->EditEnd->setValue(800);
    dialog->ByCount->setChecked(true);
    dialog->EditSteps->setValue(4);
    dialog->EditSettle->setValue(2);
    devices->log.clear();
    dialog->ButtonStart->click();
    EXPECT_TRUE(form->ToolButtonRest->isChecked()) << "the series starts a live run";
    EXPECT_FALSE(dialog->ButtonStart->isEnabled());
    EXPECT_TRUE(dialog->ButtonCancel->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog->running(); }, 20000));
    EXPECT_EQ(focusWrites(devices->log), (std::vector<int>{200, 400, 600, 800}));
    EXPECT_EQ(form->LayerCount, 4);
    EXPECT_EQ(dialog->Progress->value(), 4);
    EXPECT_EQ(dialog->Progress->maximum(), 4);
    QImage saved;
    ASSERT_TRUE(LoadImage(form->CaptureFile, saved));
    EXPECT_TRUE(samePixels(saved, form->RestPlast->SharpBmp)) << "the result is written at the end";

    // A second series adds to the same live run; "Отмена" after its second frame ends it there.
    dialog->EditSteps->setValue(10);
    QObject::connect(dialog->Progress, &QProgressBar::valueChanged, dialog, [dialog](int value) {
        if (value == 2)
            dialog->ButtonCancel->click();
    });
    devices->log.clear();
    dialog->ButtonStart->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog->running(); }, 20000));
    EXPECT_EQ(form->LayerCount, 6);
    // The move to the third position was made before the second frame was merged.
    EXPECT_EQ(focusWrites(devices->log), (std::vector<int>{200, 267, 333}));
    EXPECT_TRUE(dialog->ButtonStart->isEnabled());
    EXPECT_TRUE(warnings(messages).empty());
}

TEST_F(FocusFakeTest, ALiveRunReleasedDuringTheSeriesStopsItAndKeepsItsResult)
{
    const Watchdog watchdog(std::chrono::seconds(60));
    FocusBracketDialog *dialog = openBracket();
    // Towards the sharpest focus: every frame adds detail to the stack.
    dialog->EditStart->setValue(300);
    dialog->EditEnd->setValue(kPeak);
    dialog->EditSteps->setValue(20);
    // The stack as it stands after each merged frame.
    QImage latest;
    QObject::connect(dialog->Progress, &QProgressBar::valueChanged, dialog, [&] {
        if (form->RestPlast)
            latest = form->RestPlast->SharpBmp.copy();
    });
    dialog->ButtonStart->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->LayerCount >= 3; }, 20000));
    form->ToolButtonRest->click(); // as a key or another window could
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog->running(); }, 20000));
    EXPECT_LT(focusWrites(devices->log).size(), 20u);
    EXPECT_EQ(warnings(messages), std::vector<QString>{QStringLiteral(
                                      "Кадр не удалось добавить к накоплению, серия остановлена.")});
    // The series writes its result once, at its end; a run ended under it writes it then.
    QImage saved;
    ASSERT_TRUE(LoadImage(form->CaptureFile, saved));
    EXPECT_TRUE(samePixels(saved, latest));
}

TEST_F(FocusFakeTest, AutoFocusFindsTheSharpestFocusOfTheCurve)
{
    const Watchdog watchdog(std::chrono::seconds(60));
    QToolButton *button = AutoFocusButton(*form);
    ASSERT_NE(button, nullptr);
    button->click();
    EXPECT_TRUE(button->isChecked());
    EXPECT_FALSE(FocusBracketButton(*form)->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !button->isChecked(); }, 30000));
    EXPECT_LE(std::abs(form->VideoGrabber1->CameraControlValue(cc_Focus) - kPeak), 1);
    EXPECT_TRUE(FocusBracketButton(*form)->isEnabled());
    EXPECT_TRUE(warnings(messages).empty());
}

TEST_F(FocusFakeTest, ACameraThatStopsSendingFramesEndsTheSeriesWithAMessage)
{
    const Watchdog watchdog(std::chrono::seconds(60));
    FocusBracketDialog *dialog = openBracket();
    dialog->EditSteps->setValue(5);
    streaming.stop();
    dialog->ButtonStart->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog->running(); }, FocusStepper::kStallMs + 10000));
    EXPECT_EQ(warnings(messages), std::vector<QString>{QStringLiteral("Камера не присылает кадры.")});
    EXPECT_EQ(form->LayerCount, 0);
}

// Something other than a regular file in place of Config/Bracket.ini (here a FIFO) is a damaged
// settings file: the dialog opens on the defaults and its close says it cannot save them, with
// neither waiting for a writer.
TEST_F(FocusFakeTest, AFifoInPlaceOfTheChoicesHoldsNeitherTheDialogNorItsClose)
{
    const QString file = BracketSettings::FileIn(form->AppDir);
    ASSERT_TRUE(QDir().mkpath(QFileInfo(file).absolutePath()));
    FifoWatchdog watchdog({file});
    ASSERT_TRUE(watchdog.ready());
    FocusBracketDialog *dialog = openBracket();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->EditStart->value(), 0);
    EXPECT_EQ(dialog->EditEnd->value(), 1000);
    dialog->ButtonClose->click();
    EXPECT_FALSE(watchdog.fired()) << "the dialog waited on a FIFO";
    EXPECT_EQ(warnings(messages),
              std::vector<QString>{QStringLiteral("Не удалось сохранить файл:\n") + file});
}

TEST_F(FocusFakeTest, TheChoicesSurviveARestart)
{
    FocusBracketDialog *dialog = openBracket();
    // A fresh program folder starts from the device's whole range.
    EXPECT_EQ(dialog->EditStart->value(), 0);
    EXPECT_EQ(dialog->EditEnd->value(), 1000);
    dialog->EditStart->setValue(120);
    dialog->EditEnd->setValue(480);
    dialog->ByStep->setChecked(true);
    dialog->EditStepSize->setValue(40);
    dialog->EditSettle->setValue(5);
    for (std::size_t i = 0; i < 4; ++i)
        dialog->EditRegion[i]->setValue(int(10 + 10 * i));
    dialog->ButtonClose->click();
    EXPECT_FALSE(dialog->isVisible());
    const QString file = BracketSettings::FileIn(form->AppDir);
    EXPECT_TRUE(QFileInfo::exists(file));

    streaming.stop();
    form.reset();
    form = std::make_unique<TMainForm>(dir.path() + QStringLiteral("/Focalis3D"));
    showForm();
    dialog = openBracket();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->EditStart->value(), 120);
    EXPECT_EQ(dialog->EditEnd->value(), 480);
    EXPECT_TRUE(dialog->ByStep->isChecked());
    EXPECT_EQ(dialog->EditStepSize->value(), 40);
    EXPECT_EQ(dialog->EditSettle->value(), 5);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(dialog->EditRegion[i]->value(), int(10 + 10 * i)) << i;
    const BracketSettings s = BracketSettings::Load(file);
    EXPECT_NEAR(s.region.left(), 0.1, 1e-9);
    EXPECT_NEAR(s.region.height(), 0.4, 1e-9);

    // A damaged file gives the defaults for what cannot be read.
    QFile damaged(file);
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
    damaged.write("[Bracket]\nStart=abc\nSettle=-7\n[AutoFocus]\nWidth=0\n");
    damaged.close();
    const BracketSettings d = BracketSettings::Load(file);
    EXPECT_FALSE(d.known);
    EXPECT_EQ(d.settle, 0);
    EXPECT_EQ(d.region, CentreThird());
}

// The main window with the test microscope as its device.
class FocusCameraTest : public ImageTabTest
{
protected:
    void SetUp() override
    {
        qputenv("FOCALIS_TEST_CAMERA", "1");
        ImageTabTest::SetUp();
    }
    void TearDown() override
    {
        ImageTabTest::TearDown();
        for (const char *name :
             {"FOCALIS_TEST_CAMERA_BREATHING", "FOCALIS_TEST_CAMERA_NOISE", "FOCALIS_TEST_CAMERA_DRIFT"})
            qunsetenv(name);
    }
    void useMicroscope()
    {
        showForm();
        TVideoGrabber *grabber = form->VideoGrabber1;
        const int device = grabber->GetVideoDevices()
                               .split(QLatin1Char('\n'))
                               .indexOf(videograbber::TestCameraName(videograbber::TestProfile::Microscope));
        ASSERT_GE(device, 0);
        grabber->SetVideoDevice(device);
        ASSERT_TRUE(grabber->IsPreviewing());
    }
    // Runs a bracket of `steps` from focus 0 to the top through the dialog, into a fresh live run;
    // the frames it took are returned.
    std::vector<QImage> bracket(int steps, int settle)
    {
        std::vector<QImage> frames;
        FocusBracketButton(*form)->click();
        FocusBracketDialog *dialog = FocusBracketDialogOf(*form);
        if (!dialog)
            return frames;
        dialog->EditStart->setValue(0);
        dialog->EditEnd->setValue(dialog->EditEnd->maximum());
        dialog->ByCount->setChecked(true);
        dialog->EditSteps->setValue(steps);
        dialog->EditSettle->setValue(settle);
        dialog->ButtonStart->click();
        auto *run = dialog->findChild<FocusBracket *>();
        if (run)
            QObject::connect(run, &FocusBracket::captured, dialog,
                             [&frames](const QImage &frame) { frames.push_back(frame); });
        if (!QTest::qWaitFor([&] { return !dialog->running(); }, 60000))
            ADD_FAILURE() << "the series did not end";
        dialog->ButtonClose->click();
        return frames;
    }
};

TEST_F(FocusCameraTest, BracketResultIsFocalisStackOfTheSameFrames)
{
    const Watchdog watchdog(std::chrono::seconds(240));
    useMicroscope();
    const std::vector<QImage> frames = bracket(videograbber::kTestCameraLayers, 1);
    ASSERT_EQ(frames.size(), std::size_t(videograbber::kTestCameraLayers));
    ASSERT_EQ(form->LayerCount, videograbber::kTestCameraLayers);
    ASSERT_TRUE(warnings(messages).empty());

    QStringList sources;
    for (std::size_t k = 0; k < frames.size(); ++k) {
        sources << dir.path() + QStringLiteral("/frame%1.png").arg(k);
        writeImage(sources.back(), frames[k]);
    }
    const QString toolSharp = dir.path() + "/tool.png";
    const QString toolModel = dir.path() + "/tool_model.bmp";
    QProcess tool;
    tool.start(QStringLiteral(FOCALIS_STACK),
               QStringList{"-o", toolSharp, "-m", toolModel, "-z", QString::number(form->ZoneSize)} +
                   sources);
    ASSERT_TRUE(tool.waitForFinished(120000));
    ASSERT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();

    QImage liveSharp, liveModel, sharp, model;
    ASSERT_TRUE(LoadImage(form->CaptureFile, liveSharp));
    ASSERT_TRUE(LoadImage(ModelFileName(form->CaptureFile, form->ModelDir), liveModel));
    ASSERT_TRUE(LoadImage(toolSharp, sharp));
    ASSERT_TRUE(LoadImage(toolModel, model));
    EXPECT_TRUE(samePixels(liveSharp, sharp));
    EXPECT_TRUE(samePixels(liveModel, model));
    // Each frame is the camera's at its position: the series went through the layers.
    const auto render = videograbber::TestCameraFrames(form->VideoGrabber1->FrameSize());
    for (std::size_t k = 0; k < frames.size(); ++k)
        EXPECT_TRUE(samePixels(frames[k], render(int(k) * videograbber::kTestCameraFocusPerLayer))) << k;
}

// With "Выравнивать кадры" the series aligns each frame while the camera settles at the next
// focus: its result is still exactly the aligned run of the same frames, merged one by one.
TEST_F(FocusCameraTest, AnAlignedBracketAlignsAheadAndEqualsTheAlignedRunOfItsFrames)
{
    const Watchdog watchdog(std::chrono::seconds(240));
    qputenv("FOCALIS_TEST_CAMERA_BREATHING", "4");
    qputenv("FOCALIS_TEST_CAMERA_DRIFT", "1");
    useMicroscope();
    form->AlignFrames = true;
    const std::vector<QImage> frames = bracket(videograbber::kTestCameraLayers, 1);
    ASSERT_EQ(frames.size(), std::size_t(videograbber::kTestCameraLayers));
    ASSERT_EQ(form->LayerCount, videograbber::kTestCameraLayers);
    EXPECT_TRUE(warnings(messages).empty());

    StackRun reference(form->ZoneSize, 0, SeriesAlignment());
    for (std::size_t k = 0; k < frames.size(); ++k)
        reference.Merge(ScaleFrame(frames[k], form->SaveScale), int(k));
    QImage liveSharp, liveModel;
    ASSERT_TRUE(LoadImage(form->CaptureFile, liveSharp));
    ASSERT_TRUE(LoadImage(ModelFileName(form->CaptureFile, form->ModelDir), liveModel));
    EXPECT_TRUE(samePixels(liveSharp, reference.Stack()->SharpBmp));
    EXPECT_TRUE(samePixels(liveModel, reference.Stack()->ModelBmp));
}

TEST_F(FocusCameraTest, AutoFocusReachesTheSharpestFocusOfTheCentreThird)
{
    const Watchdog watchdog(std::chrono::seconds(240));
    useMicroscope();
    const QSize size = form->VideoGrabber1->FrameSize();
    // The truth: the measure at every focus position of the control.
    const auto render = videograbber::TestCameraFrames(size);
    const QRect region = RegionInFrame(CentreThird(), size);
    const int top = form->VideoGrabber1->CameraControlMax(cc_Focus);
    std::vector<double> measure;
    for (int f = 0; f <= top; ++f)
        measure.push_back(MeanSharpness(render(f), region, form->ZoneSize));
    const double peak = *std::max_element(measure.begin(), measure.end());

    QToolButton *button = AutoFocusButton(*form);
    button->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !button->isChecked(); }, 60000));
    const int found = form->VideoGrabber1->CameraControlValue(cc_Focus);
    // Within one step of a sharpest position (the measure may be flat at its top).
    bool near = false;
    for (int f = std::max(0, found - 1); f <= std::min(top, found + 1); ++f)
        near = near || measure[std::size_t(f)] == peak;
    const long truth = std::max_element(measure.begin(), measure.end()) - measure.begin();
    std::cout << "autofocus on the microscope: focus " << found << ", sharpest " << truth << "\n";
    EXPECT_TRUE(near) << "found " << found << ", sharpest " << truth;
    EXPECT_TRUE(warnings(messages).empty());
}

// Peak signal-to-noise ratio of `image` against `truth` over `area`, in dB.
double psnr(const QImage &image, const QImage &truth, const QRect &area)
{
    double sum = 0.0;
    long n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        const std::uint8_t *a = image.constScanLine(y), *b = truth.constScanLine(y);
        for (int x = 3 * area.left(); x < 3 * (area.right() + 1); ++x, ++n)
            sum += double(a[x] - b[x]) * double(a[x] - b[x]);
    }
    return 10.0 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

TEST_F(FocusCameraTest, BreathingShowsAsEchoesUnlessTheLiveRunAligns)
{
    const Watchdog watchdog(std::chrono::seconds(300));
    qputenv("FOCALIS_TEST_CAMERA_BREATHING", "4");
    useMicroscope();
    const QSize size = form->VideoGrabber1->FrameSize();
    videograbber::TestCameraRealism realism;
    realism.breathing = 4.0;
    const QImage truth = videograbber::TestCameraSharpEverywhere(size, realism);
    // Inside what every frame shows, away from the zone's edge.
    const QRect inner(size.width() / 8, size.height() / 8, size.width() * 3 / 4, size.height() * 3 / 4);

    double quality[2] = {0.0, 0.0};
    for (const bool align : {false, true}) {
        form->AlignFrames = align;
        ASSERT_EQ(bracket(videograbber::kTestCameraLayers, 1).size(),
                  std::size_t(videograbber::kTestCameraLayers));
        QImage sharp;
        ASSERT_TRUE(LoadImage(form->CaptureFile, sharp));
        quality[align] = psnr(sharp.convertToFormat(QImage::Format_BGR888), truth, inner);
        form->ToolButtonRest->click(); // ends the run: the next series starts a fresh one
    }
    std::cout << "breathing 4 %: unaligned " << quality[0] << " dB, aligned " << quality[1] << " dB\n";
    // The unaligned stack doubles every edge that moved; the aligned one follows the truth.
    EXPECT_GT(quality[1], quality[0] + 3.0);
    EXPECT_GT(quality[1], 26.0);
    EXPECT_TRUE(warnings(messages).empty());
}

TEST(TestCameraRealismTest, DriftMovesThePictureByItsPixelsPerFrame)
{
    videograbber::TestCameraRealism realism;
    realism.drift = 1.0;
    auto camera = videograbber::MakeTestCamera(videograbber::TestProfile::Microscope, realism);
    camera->setSize(0);
    std::vector<QImage> frames;
    camera->onFrame = [&](const QImage &frame, std::int64_t) { frames.push_back(frame.copy()); };
    ASSERT_TRUE(camera->start());
    ASSERT_TRUE(QTest::qWaitFor([&] { return frames.size() >= 6; }, 10000));
    camera->stop();
    // Frame 5 has moved 5 pixels right and 3 down (0.6 of the drift vertically): whole pixels, so
    // what frame 0 shows at (x, y) frame 5 shows exactly at (x + 5, y + 3).
    const QImage &a = frames[0], &b = frames[5];
    long same = 0, total = 0;
    for (int y = 0; y + 3 < a.height(); ++y)
        for (int x = 0; x + 5 < a.width(); ++x, ++total)
            same += std::memcmp(a.constScanLine(y) + 3 * x, b.constScanLine(y + 3) + 3 * (x + 5), 3) == 0;
    EXPECT_EQ(same, total);
    EXPECT_FALSE(samePixels(a, b));
}

TEST(TestCameraRealismTest, NoiseIsFreshInEveryFrameAndDefaultsAreIdeal)
{
    EXPECT_TRUE(videograbber::TestCameraRealism{}.ideal());
    qputenv("FOCALIS_TEST_CAMERA_NOISE", "6");
    qputenv("FOCALIS_TEST_CAMERA_DRIFT", "not a number");
    const videograbber::TestCameraRealism env = videograbber::TestCameraRealism::FromEnvironment();
    qunsetenv("FOCALIS_TEST_CAMERA_NOISE");
    qunsetenv("FOCALIS_TEST_CAMERA_DRIFT");
    EXPECT_EQ(env.noise, 6.0);
    EXPECT_EQ(env.drift, 0.0);
    EXPECT_EQ(env.breathing, 0.0);

    auto camera = videograbber::MakeTestCamera(videograbber::TestProfile::Microscope, env);
    camera->setSize(0);
    std::vector<QImage> frames;
    camera->onFrame = [&](const QImage &frame, std::int64_t) { frames.push_back(frame.copy()); };
    ASSERT_TRUE(camera->start());
    ASSERT_TRUE(QTest::qWaitFor([&] { return frames.size() >= 2; }, 10000));
    camera->stop();
    const QImage ideal =
        videograbber::TestCameraFrames(camera->frameSize())(camera->value(videograbber::Setting::Focus));
    double sum = 0.0, squares = 0.0;
    long n = 0, m = 0, same = 0;
    for (int y = 0; y < ideal.height(); ++y)
        for (int x = 0; x < 3 * ideal.width(); ++x, ++n) {
            const int i = ideal.constScanLine(y)[x];
            const double d = frames[0].constScanLine(y)[x] - i;
            if (i > 30 && i < 225) { // away from clipping
                sum += d;
                squares += d * d;
                ++m;
            }
            same += frames[0].constScanLine(y)[x] == frames[1].constScanLine(y)[x];
        }
    const double mean = sum / double(m), sigma = std::sqrt(squares / double(m) - mean * mean);
    EXPECT_NEAR(mean, 0.0, 0.3);
    EXPECT_NEAR(sigma, 6.0, 1.0);
    EXPECT_LT(double(same) / double(n), 0.2) << "each frame has noise of its own";

    // Without realism the camera's frames are the specimen's, byte for byte.
    auto plainCamera = videograbber::MakeTestCamera(videograbber::TestProfile::Microscope, {});
    plainCamera->setSize(0);
    QImage plain;
    plainCamera->onFrame = [&](const QImage &frame, std::int64_t) { plain = frame.copy(); };
    ASSERT_TRUE(plainCamera->start());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !plain.isNull(); }, 10000));
    plainCamera->stop();
    EXPECT_TRUE(samePixels(plain, ideal));
}

} // namespace
