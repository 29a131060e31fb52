// Live stacking from the test camera as the user does it: focus through the camera dialog,
// capture, refocus, capture; the stacked relief must follow the camera's synthetic specimen.
#include "VideoFixture.h"

#include "Metods3d.h"
#include "VarnikCameraControl.h"
#include "Watchdog.h"
#include "imgtools.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QListWidget>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <iostream>

namespace {

using LiveCameraTest = VideoWindowTest;

// Shares of pixels whose height code is the truth's and within one layer (5 grey levels) of it,
// leaving out the margin where the zone's window is cut by the frame's edge.
struct Agreement
{
    double exact = 0.0;
    double withinOne = 0.0;
};

Agreement agreement(const QImage &model, const QImage &truth, int margin)
{
    long exact = 0, withinOne = 0, total = 0;
    for (int y = margin; y < truth.height() - margin; ++y)
        for (int x = margin; x < truth.width() - margin; ++x) {
            const int diff = std::abs(qBlue(model.pixel(x, y)) - qBlue(truth.pixel(x, y)));
            exact += diff == 0;
            withinOne += diff <= 5;
            ++total;
        }
    return {double(exact) / double(total), double(withinOne) / double(total)};
}

TEST_F(LiveCameraTest, FocusStepsThroughTheDialogStackToTheSpecimensRelief)
{
    showForm();
    ASSERT_TRUE(form->VideoGrabber1->IsPreviewing());
    TfrmVideoQuality dialog(form->VideoGrabber1, form->AppDir, form.get());
    dialog.show();
    ASSERT_TRUE(dialog.tbrFocus->isEnabled());

    form->ToolButtonRest->click();
    for (int layer = 0; layer < videograbber::kTestCameraLayers; ++layer) {
        dialog.tbrFocus->setValue(layer * videograbber::kTestCameraFocusPerLayer);
        form->ToolButtonCup->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return form->LayerCount == layer + 1; }, 5000)) << layer;
    }
    form->ToolButtonRest->click();

    QImage model;
    ASSERT_TRUE(LoadImage(ModelFileName(form->CaptureFile, form->ModelDir), model));
    const QImage truth = videograbber::TestCameraTrueHeightMap(form->VideoGrabber1->FrameSize());
    ASSERT_EQ(model.size(), truth.size());
    const Agreement a = agreement(model, truth, 2 * form->ZoneSize + 2);
    std::cout << "live stack of " << videograbber::kTestCameraLayers << " focus steps: true layer at "
              << 100.0 * a.exact << "% of textured pixels, within one layer at " << 100.0 * a.withinOne
              << "%\n";
    RecordProperty("within_one_layer_percent", std::to_string(100.0 * a.withinOne));
    // The relief's layers are told apart, not merely a flat map near its mean.
    EXPECT_GE(a.exact, 0.9);
    EXPECT_GE(a.withinOne, 0.98);
    EXPECT_EQ(form->ListBoxImage->count(), 1);
}

// What the user tries in the middle of a run of ten focus steps: another frame size through the
// stream dialog of the picture's menu, or a flip in the camera dialog. Both are refused, so the
// relief stays the specimen's.
struct MidRunChange
{
    const char *name;
    int after; // frames captured before the change
    void (*change)(TMainForm &form, TfrmVideoQuality &dialog);
    friend void PrintTo(const MidRunChange &c, std::ostream *os) { *os << c.name; }
};

// Picks 1024x768 in the stream dialog, if it opens, and confirms it.
void chooseLargerStreamSize(TMainForm &form, TfrmVideoQuality &)
{
    QTimer::singleShot(0, [] {
        QWidget *dialog = QApplication::activeModalWidget();
        if (!dialog)
            return;
        for (QComboBox *box : dialog->findChildren<QComboBox *>())
            if (box->findText(QStringLiteral("1024x768")) >= 0)
                box->setCurrentIndex(box->findText(QStringLiteral("1024x768")));
        for (QPushButton *button : dialog->findChildren<QPushButton *>())
            if (button->text() == QStringLiteral("ОК"))
                button->click();
    });
    form.MenuStreamSetup->trigger();
}

void flipVertically(TMainForm &, TfrmVideoQuality &dialog)
{
    dialog.FlipVert->click();
}

class MidRunChangeTest : public LiveCameraTest, public testing::WithParamInterface<MidRunChange>
{
};

TEST_P(MidRunChangeTest, IsRefusedAndTheReliefStaysTheSpecimens)
{
    const Watchdog watchdog(std::chrono::seconds(240));
    showForm();
    TfrmVideoQuality dialog(form->VideoGrabber1, form->AppDir, form.get());
    const CameraDialogInstalled installed(dialog);
    dialog.show();
    const QSize frameSize = form->VideoGrabber1->FrameSize();

    form->ToolButtonRest->click();
    for (int layer = 0; layer < videograbber::kTestCameraLayers; ++layer) {
        if (layer == GetParam().after)
            GetParam().change(*form, dialog);
        dialog.tbrFocus->setValue(layer * videograbber::kTestCameraFocusPerLayer);
        form->ToolButtonCup->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return form->LayerCount == layer + 1; }, 5000)) << layer;
    }
    form->ToolButtonRest->click();

    EXPECT_EQ(form->VideoGrabber1->FrameSize(), frameSize);
    EXPECT_FALSE(form->VideoGrabber1->VideoProcessingTopDown());
    QImage model;
    ASSERT_TRUE(LoadImage(ModelFileName(form->CaptureFile, form->ModelDir), model));
    const QImage truth = videograbber::TestCameraTrueHeightMap(frameSize);
    ASSERT_EQ(model.size(), truth.size());
    const Agreement a = agreement(model, truth, 2 * form->ZoneSize + 2);
    std::cout << GetParam().name << ": true layer at " << 100.0 * a.exact << "%, within one layer at "
              << 100.0 * a.withinOne << "%\n";
    EXPECT_GE(a.exact, 0.9);
    EXPECT_GE(a.withinOne, 0.98);
    EXPECT_TRUE(messages.notices().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, MidRunChangeTest,
                         testing::Values(MidRunChange{"StreamSizeAfterThree", 3, chooseLargerStreamSize},
                                         MidRunChange{"FlipAfterFive", 5, flipVertically}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
