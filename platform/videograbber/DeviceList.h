// The devices the grabber offers: the V4L2 capture nodes, then the test cameras when wanted.
#pragma once

#include "VideoSource.h"

#include <vector>

namespace videograbber {

std::vector<DeviceEntry> AvailableDevices();

} // namespace videograbber
