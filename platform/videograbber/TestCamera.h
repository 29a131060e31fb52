// The built-in test camera: a synthetic microscope (the sample series' specimen rendered at the
// depth of the camera's focus control) streamed at the standard's frame rate, so that every path
// of the video tab runs without hardware. Offered only with FOCALIS_TEST_CAMERA=1.
#pragma once

#include "VideoSource.h"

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

// The height map that a stack of the microscope's frames of `size`, taken at the focus of each
// layer in turn with the picture settings at their defaults and no flips, should give.
QImage TestCameraTrueHeightMap(QSize size);

QString TestCameraName(TestProfile profile);
std::unique_ptr<VideoSource> MakeTestCamera(TestProfile profile);

// True when the environment asks for the test cameras (FOCALIS_TEST_CAMERA=1).
bool TestCamerasWanted();
// Both profiles as devices, or none when not wanted.
std::vector<DeviceEntry> TestCameraDevices();

} // namespace videograbber
