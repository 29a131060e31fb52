// The main window's 3D button: the viewer gets the selected image, its relief model (or the
// image itself without one), its name and the XPToggle flag, is owned by the application object,
// runs modally over the main window and is destroyed.
#include "CalibrDlg.h"
#include "Calibration.h"
#include "HeightFiles.h"
#include "Heights.h"
#include "ImageControl.h"
#include "MainWin.h"
#include "MainWinCalibration.h"
#include "Viewer3D.h"
#include "ViewerTestSupport.h"
#include "imgtools.h"

#include <QApplication>
#include <QDir>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QWindow>

#include <gtest/gtest.h>

#include <functional>

namespace {

class OpenViewer : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        form = std::make_unique<TMainForm>(dir.filePath(QStringLiteral("Focalis3D")));
        form->show();
        image = viewtest::Quadrants(64, 48);
        imagePath = dir.filePath(QStringLiteral("probe.png"));
        ASSERT_TRUE(imgtools::SaveImage(imagePath, image));
    }

    // Clicks the 3D button; `inspect` runs while the viewer's modal run is on, then it closes.
    void openAndInspect(const std::function<void(TView3D &)> &inspect)
    {
        QPointer<TView3D> seen;
        QTimer::singleShot(0, form.get(), [&] {
            auto *view = qobject_cast<TView3D *>(QApplication::activeModalWidget());
            ASSERT_NE(view, nullptr);
            seen = view;
            inspect(*view);
            view->ToolButton8->click();
        });
        form->ToolButtonView3D->click();
        // Destroyed when the modal run ended.
        EXPECT_TRUE(seen.isNull());
        EXPECT_TRUE(form->findChildren<TView3D *>().isEmpty());
    }

    QTemporaryDir dir;
    viewtest::RecordedMessages messages;
    std::unique_ptr<TMainForm> form;
    QImage image;
    QString imagePath;
};

TEST_F(OpenViewer, HandsOverTheModelTheImageItsNameAndXPToggle)
{
    QImage model = viewtest::Flat(64, 48, 40);
    model.setPixelColor(10, 10, QColor(90, 90, 90));
    ASSERT_TRUE(imgtools::SaveImage(QDir(form->ModelDir).filePath(QStringLiteral("probe_model.bmp")), model));
    form->AddImageFile(imagePath);
    ASSERT_EQ(form->ListBoxImage->count(), 1);
    form->XPToggle = true;

    bool inspected = false;
    openAndInspect([&](TView3D &view) {
        inspected = true;
        EXPECT_EQ(view.ImageName, QStringLiteral("probe.png"));
        EXPECT_TRUE(view.XPToggle);
        EXPECT_FALSE(view.CoarseWhileTurning);
        ASSERT_TRUE(view.HeightBmp && view.ImageBmp);
        EXPECT_EQ(*view.HeightBmp, model);
        EXPECT_EQ(*view.ImageBmp, image);
        EXPECT_EQ(view.StatusBar->Text(0), QStringLiteral("Min:40 Max:90 sH:39"));
        // Owned by the application object, modal over the main window.
        EXPECT_EQ(view.Owner(), qApp);
        EXPECT_EQ(view.parentWidget(), nullptr);
        EXPECT_EQ(view.windowModality(), Qt::ApplicationModal);
        ASSERT_TRUE(view.windowHandle());
        EXPECT_EQ(view.windowHandle()->transientParent(), form->windowHandle());
    });
    EXPECT_TRUE(inspected);
}

// The coarser mesh while turning is switched on in the user's settings file.
TEST_F(OpenViewer, CoarseWhileTurningComesFromTheSettings)
{
    {
        QSettings stored(form->AppDir + QStringLiteral("Config/Focalis3D.ini"), QSettings::IniFormat);
        stored.setValue(QStringLiteral("view3d/coarseWhileTurning"), true);
    }
    form->AddImageFile(imagePath);
    bool inspected = false;
    openAndInspect([&](TView3D &view) {
        inspected = true;
        EXPECT_TRUE(view.CoarseWhileTurning);
    });
    EXPECT_TRUE(inspected);
}

// The setting as the view takes it: none stored gives the adaptive detail beside the level of
// detail, true adds the coarser mesh while turning, false (or anything else) switches every
// coarsening off.
TEST_F(OpenViewer, CoarseningFollowsTheSetting)
{
    struct Case
    {
        const char *stored; // nullptr: none
        bool adaptive;
        bool coarse;
        bool levelOfDetail;
    };
    form->AddImageFile(imagePath);
    for (const Case &c : {Case{nullptr, true, false, true}, Case{"true", true, true, true},
                          Case{"false", false, false, false}, Case{"0", false, false, false}}) {
        {
            QSettings stored(form->AppDir + QStringLiteral("Config/Focalis3D.ini"), QSettings::IniFormat);
            if (c.stored)
                stored.setValue(QStringLiteral("view3d/coarseWhileTurning"), QString::fromLatin1(c.stored));
            else
                stored.remove(QStringLiteral("view3d/coarseWhileTurning"));
        }
        bool inspected = false;
        openAndInspect([&](TView3D &view) {
            inspected = true;
            EXPECT_EQ(view.AdaptiveDetail, c.adaptive) << (c.stored ? c.stored : "none");
            EXPECT_EQ(view.CoarseWhileTurning, c.coarse) << (c.stored ? c.stored : "none");
            EXPECT_EQ(view.LevelOfDetail, c.levelOfDetail) << (c.stored ? c.stored : "none");
        });
        EXPECT_TRUE(inspected);
    }
}

TEST_F(OpenViewer, WithoutAModelTheImageIsItsOwnRelief)
{
    form->AddImageFile(imagePath);
    bool inspected = false;
    openAndInspect([&](TView3D &view) {
        inspected = true;
        ASSERT_TRUE(view.HeightBmp);
        EXPECT_EQ(*view.HeightBmp, image);
        EXPECT_FALSE(view.XPToggle);
        // Brightness of the quadrants: red, green and blue 85, yellow 170.
        EXPECT_TRUE(view.StatusBar->Text(0).startsWith(QStringLiteral("Min:85 Max:170 ")));
    });
    EXPECT_TRUE(inspected);
}

// The heights between layers beside the model stand in for its codes; a model that does not
// fit the image takes its heights file with it.
TEST_F(OpenViewer, HeightsFileBesideTheModelGivesTheHeightsBetweenLayers)
{
    ASSERT_TRUE(imgtools::SaveImage(QDir(form->ModelDir).filePath(QStringLiteral("probe_model.bmp")),
                                    viewtest::Flat(64, 48, 20)));
    metrology::HeightField field = metrology::MakeField(64, 48);
    std::fill(field.z.begin(), field.z.end(), 4.4);
    const QString heights = relief::HeightsFileName(imagePath, form->ModelDir);
    EXPECT_TRUE(heights.endsWith(QStringLiteral("/probe_heights.gsf")));
    ASSERT_TRUE(metrology::WriteGsf(heights, field, nullptr));
    form->AddImageFile(imagePath);
    bool inspected = false;
    openAndInspect([&](TView3D &view) {
        inspected = true;
        ASSERT_TRUE(view.FineHeights);
        EXPECT_NEAR(view.FineHeights->At(10, 10), 22.0f, 1e-4f);
        EXPECT_FLOAT_EQ(view.HeightCentre, 22.0f);
        EXPECT_TRUE(view.SourceFiles.contains(heights));
    });
    EXPECT_TRUE(inspected);

    ASSERT_TRUE(imgtools::SaveImage(QDir(form->ModelDir).filePath(QStringLiteral("probe_model.bmp")),
                                    viewtest::Flat(32, 48, 20)));
    openAndInspect([&](TView3D &view) { EXPECT_FALSE(view.FineHeights); });
}

// A stage micrometer on the image: Shift + drag along 1 mm over 200 pixels calibrates the
// selected image's result at 5 um per pixel, remembered as the default, and the viewer shows it.
TEST_F(OpenViewer, LineDrawnOnTheImageCalibratesItsResult)
{
    const QString micrometer = dir.filePath(QStringLiteral("micrometer.png"));
    ASSERT_TRUE(imgtools::SaveImage(micrometer, viewtest::Filled(300, 100, Qt::white)));
    form->AddImageFile(micrometer);
    ASSERT_EQ(form->Zoom, 1.0f);
    bool answered = false;
    QTimer::singleShot(0, form.get(), [&] {
        auto *dialog = qobject_cast<TCalibrDlg *>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        answered = true;
        EXPECT_EQ(dialog->LabelLine->text(), QStringLiteral("200 пикс."));
        dialog->EditLine->setValue(1000.0);
        dialog->EditLayer->setValue(2.5);
        EXPECT_EQ(dialog->EditPixel->value(), 5.0);
        dialog->ButtonOk->click();
    });
    QTest::mousePress(form->Image, Qt::LeftButton, Qt::ShiftModifier, QPoint(40, 50));
    QTest::mouseMove(form->Image, QPoint(140, 50));
    QTest::mouseRelease(form->Image, Qt::LeftButton, Qt::ShiftModifier, QPoint(240, 50));
    ASSERT_TRUE(answered);
    const relief::Calibration expected{5.0, 2.5};
    EXPECT_EQ(relief::ReadCalibration(QDir(form->ModelDir).filePath(QStringLiteral("micrometer_model.cal"))),
              expected);
    EXPECT_EQ(relief::ReadCalibration(DefaultCalibrationFile(*form)), expected);
    // The drag did not pan the view.
    EXPECT_FALSE(form->Panning);

    openAndInspect([&](TView3D &view) {
        EXPECT_EQ(view.Calibr, expected);
        EXPECT_EQ(view.StatusBar->Text(3), QStringLiteral("5 мкм/пикс., 2.5 мкм/слой"));
    });
}

} // namespace
