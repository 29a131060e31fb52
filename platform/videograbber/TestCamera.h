// The built-in test camera: a synthetic microscope (the sample series' specimen rendered at the
// depth of the camera's focus control) streamed at the standard's frame rate, so that every path
// of the video tab runs without hardware. Offered only with FOCALIS_TEST_CAMERA=1.
#pragma once

#include "VideoSource.h"

#include <functional>
#include <memory>
#include <vector>

namespace videograbber {

enum class TestProfile
{
    // Two standards (PAL 25 fps, NTSC 30 fps), two inputs, four sizes, every picture setting.
    Microscope,
    // One input, no analogue standards, no focus control.
    NoFocus,
};

// The microscope's specimen spans this many layers; its focus control moves through them in
// steps of kTestCameraFocusPerLayer, so that focus k * kTestCameraFocusPerLayer is sharp on layer k.
inline constexpr int kTestCameraLayers = 10;
inline constexpr int kTestCameraFocusPerLayer = 100;

// What makes the microscope's picture less ideal than the specimen, as real cameras are: sensor
// noise, magnification that follows the focus (breathing) and a slow drift of the picture. All
// zero (the default) gives the ideal frames, exactly as without it.
struct TestCameraRealism
{
    double noise = 0.0;     // gaussian sensor noise, sigma in grey levels, fresh in every frame
    double breathing = 0.0; // magnification change over the whole focus range, percent
    double drift = 0.0;     // pixels per frame; the picture wanders back and forth within
                            // kTestCameraDriftReach of where it started

    bool ideal() const { return noise <= 0.0 && breathing == 0.0 && drift <= 0.0; }
    // FOCALIS_TEST_CAMERA_NOISE, FOCALIS_TEST_CAMERA_BREATHING and FOCALIS_TEST_CAMERA_DRIFT as
    // numbers; a variable that is missing or not a number gives 0.
    static TestCameraRealism FromEnvironment();
};
inline constexpr double kTestCameraDriftReach = 24.0;

// What a perfect stack of the microscope's frames with `realism` shows, in the geometry of its
// frame at focus 0 before any drift: each pixel as the frame focused on its true layer shows it.
QImage TestCameraSharpEverywhere(QSize size, const TestCameraRealism &realism);

// The ideal microscope's frames of `size` at a focus, with the picture settings at their defaults
// and no flips, as the camera delivers them; the specimen is made once, by this call.
std::function<QImage(int focus)> TestCameraFrames(QSize size);

// The height map that a stack of the microscope's frames of `size`, taken at the focus of each
// layer in turn with the picture settings at their defaults and no flips, should give.
QImage TestCameraTrueHeightMap(QSize size);

QString TestCameraName(TestProfile profile);
// The camera as a device opens it: with the realism the environment asks for.
std::unique_ptr<VideoSource> MakeTestCamera(TestProfile profile);
std::unique_ptr<VideoSource> MakeTestCamera(TestProfile profile, const TestCameraRealism &realism);

// True when the environment asks for the test cameras (FOCALIS_TEST_CAMERA=1).
bool TestCamerasWanted();
// Both profiles as devices, or none when not wanted.
std::vector<DeviceEntry> TestCameraDevices();

} // namespace videograbber
