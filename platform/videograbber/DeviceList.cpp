#include "DeviceList.h"

#include "TestCamera.h"

namespace videograbber {

std::vector<DeviceEntry> AvailableDevices()
{
    std::vector<DeviceEntry> list;
    for (DeviceEntry &e : TestCameraDevices())
        list.push_back(std::move(e));
    return list;
}

} // namespace videograbber
