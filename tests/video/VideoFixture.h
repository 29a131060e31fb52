// The main window with the built-in test cameras among its video devices.
#pragma once

#include <QColor>
#include <QImage>

#include "ImageTabFixture.h"

#include "TestCamera.h"
#include "VarnikCameraControl.h"

class VideoWindowTest : public ImageTabTest
{
protected:
    void SetUp() override
    {
        // The grabber takes its device list when it is created.
        qputenv("FOCALIS_TEST_CAMERA", "1");
        ImageTabTest::SetUp();
    }
    // The device index of a test camera.
    int cameraIndex(videograbber::TestProfile profile) const;
};

// Makes `dialog` the program's camera dialog while it lives, as start-up does with its own.
class CameraDialogInstalled
{
public:
    explicit CameraDialogInstalled(TfrmVideoQuality &dialog) { frmVideoQuality = &dialog; }
    ~CameraDialogInstalled() { frmVideoQuality = nullptr; }
    CameraDialogInstalled(const CameraDialogInstalled &) = delete;
    CameraDialogInstalled &operator=(const CameraDialogInstalled &) = delete;
};

// A 40 x 20 frame for the live run's tests: flat grey, with a checkerboard of the given contrast
// in columns [left, left + 20), so that a later frame wins exactly where it is sharper.
inline QImage checkerFrame(int left, int contrast)
{
    QImage frame(40, 20, QImage::Format_BGR888);
    frame.fill(QColor(120, 120, 120));
    for (int y = 0; y < frame.height(); ++y)
        for (int x = left; x < left + 20; ++x) {
            const int v = (x + y) % 2 ? 120 + contrast / 2 : 120 - contrast / 2;
            frame.setPixelColor(x, y, QColor(v, v, v));
        }
    return frame;
}

inline int VideoWindowTest::cameraIndex(videograbber::TestProfile profile) const
{
    return form->VideoGrabber1->GetVideoDevices()
        .split(QLatin1Char('\n'))
        .indexOf(videograbber::TestCameraName(profile));
}
