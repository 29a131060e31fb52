// The main window's 3D button: the viewer gets the selected image, its relief model (or the
// image itself without one), its name and the XPToggle flag, is owned by the application object,
// runs modally over the main window and is destroyed.
#include "MainWin.h"
#include "Viewer3D.h"
#include "ViewerTestSupport.h"
#include "imgtools.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QTemporaryDir>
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

} // namespace
