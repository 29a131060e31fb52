// Live stacking from the test camera as the user does it: focus through the camera dialog,
// capture, refocus, capture; the stacked relief must follow the camera's synthetic specimen.
#include "VideoFixture.h"

#include "Metods3d.h"
#include "VarnikCameraControl.h"
#include "imgtools.h"

#include <QListWidget>
#include <QSlider>
#include <QTest>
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

} // namespace
