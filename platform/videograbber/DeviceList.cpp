#include "DeviceList.h"

#include "TestCamera.h"

namespace videograbber {

namespace {

DeviceProvider &provider()
{
    static DeviceProvider current;
    return current;
}

} // namespace

std::vector<DeviceEntry> AvailableDevices()
{
    if (provider())
        return provider()();
    std::vector<DeviceEntry> list;
    for (DeviceEntry &e : TestCameraDevices())
        list.push_back(std::move(e));
    return list;
}

void SetDeviceProvider(DeviceProvider p)
{
    provider() = std::move(p);
}

} // namespace videograbber
