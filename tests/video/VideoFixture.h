// The main window with the built-in test cameras among its video devices.
#pragma once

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

inline int VideoWindowTest::cameraIndex(videograbber::TestProfile profile) const
{
    return form->VideoGrabber1->GetVideoDevices()
        .split(QLatin1Char('\n'))
        .indexOf(videograbber::TestCameraName(profile));
}
