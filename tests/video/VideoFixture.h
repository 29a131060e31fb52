// The main window with the built-in test cameras among its video devices.
#pragma once

#include "ImageTabFixture.h"

#include "TestCamera.h"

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

inline int VideoWindowTest::cameraIndex(videograbber::TestProfile profile) const
{
    return form->VideoGrabber1->GetVideoDevices()
        .split(QLatin1Char('\n'))
        .indexOf(videograbber::TestCameraName(profile));
}
