// The devices the grabber offers: the V4L2 capture nodes, then the test cameras when wanted.
// Tests may put a provider of their own in place.
#pragma once

#include "VideoSource.h"

#include <functional>
#include <vector>

namespace videograbber {

using DeviceProvider = std::function<std::vector<DeviceEntry>()>;

// The list a new grabber offers.
std::vector<DeviceEntry> AvailableDevices();

// Replaces the system's devices; an empty provider restores them.
void SetDeviceProvider(DeviceProvider provider);

} // namespace videograbber
