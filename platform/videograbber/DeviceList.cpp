/*
 * Holds one replaceable provider for the process; while it is set, its list is returned alone,
 * with no system devices or test cameras added.
 */
#include "DeviceList.h"

#include "TestCamera.h"
#include "V4l2Device.h"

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
    std::vector<DeviceEntry> list = V4l2Devices();
    for (DeviceEntry &e : TestCameraDevices())
        list.push_back(std::move(e));
    return list;
}

void SetDeviceProvider(DeviceProvider p)
{
    provider() = std::move(p);
}

} // namespace videograbber
