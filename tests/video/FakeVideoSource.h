// A video source that records what the grabber asks of it and delivers frames on request, for
// the tests of the video tab's handlers.
#pragma once

#include "DeviceList.h"
#include "VideoSource.h"

#include <QStringList>

#include <memory>
#include <string>
#include <vector>

struct FakeProfile
{
    QStringList standards;
    QStringList inputs;
    QList<QSize> sizes{QSize(320, 240), QSize(640, 480)};
    int size = 1;
};

class FakeVideoSource : public videograbber::VideoSource
{
public:
    FakeVideoSource(FakeProfile profile, std::vector<std::string> &log)
        : m_profile(std::move(profile)), m_log(log)
    {
        m_standard = m_profile.standards.isEmpty() ? -1 : 0;
    }

    QStringList standards() const override { return m_profile.standards; }
    int standard() const override { return m_standard; }
    bool setStandard(int index) override
    {
        m_log.push_back("setStandard " + std::to_string(index));
        m_standard = index;
        return true;
    }
    QStringList inputs() const override { return m_profile.inputs; }
    int input() const override { return m_input; }
    bool setInput(int index) override
    {
        m_log.push_back("setInput " + std::to_string(index));
        m_input = index;
        return true;
    }
    QList<QSize> sizes() const override { return m_profile.sizes; }
    int size() const override { return m_profile.size; }
    void setSize(int index) override
    {
        m_log.push_back("setSize " + std::to_string(index));
        m_profile.size = index;
    }
    bool start(Failure * = nullptr) override
    {
        m_log.push_back("start");
        m_streaming = true;
        m_frameSize = m_profile.sizes.value(m_profile.size);
        return true;
    }
    void stop() override
    {
        if (m_streaming)
            m_log.push_back("stop");
        m_streaming = false;
    }
    bool streaming() const override { return m_streaming; }
    QSize frameSize() const override { return m_frameSize; }
    videograbber::SettingRange range(videograbber::Setting) const override { return {}; }
    bool isAuto(videograbber::Setting) const override { return false; }
    int value(videograbber::Setting) const override { return 0; }
    bool set(videograbber::Setting, bool, bool, int) override { return false; }
    std::vector<videograbber::DeviceControl> controls() const override { return {}; }
    bool setControl(std::uint32_t, int) override { return false; }
    std::vector<videograbber::StreamFormat> formats() const override { return {{0x56595559u, "YUYV"}}; }
    int format() const override { return 0; }
    void setFormat(int) override {}
    QList<double> frameRates() const override { return {30.0}; }
    double frameRate() const override { return 30.0; }
    void setFrameRate(double) override {}

    // Delivers one grey frame of the current size stamped now.
    void emitFrame(int grey = 128)
    {
        QImage frame(m_frameSize, QImage::Format_BGR888);
        frame.fill(QColor(grey, grey, grey));
        if (onFrame)
            onFrame(frame, videograbber::MonotonicMicros());
    }

    // Delivers `frame` (Format_BGR888) as the next frame of the stream, stamped now.
    void emitFrame(const QImage &frame)
    {
        if (onFrame)
            onFrame(frame, videograbber::MonotonicMicros());
    }

private:
    FakeProfile m_profile;
    std::vector<std::string> &m_log;
    int m_standard = -1;
    int m_input = 0;
    bool m_streaming = false;
    QSize m_frameSize;
};

// Puts named fake devices in place of the system's for the lifetime of the object.
class FakeDevices
{
public:
    explicit FakeDevices(std::vector<std::pair<QString, FakeProfile>> devices) : m_devices(std::move(devices))
    {
        videograbber::SetDeviceProvider([this] {
            std::vector<videograbber::DeviceEntry> list;
            for (std::size_t i = 0; i < m_devices.size(); ++i)
                list.push_back({m_devices[i].first, [this, i](Failure *) {
                                    auto source = std::make_unique<FakeVideoSource>(m_devices[i].second, log);
                                    opened = source.get();
                                    log.push_back("open " + std::to_string(i));
                                    return std::unique_ptr<videograbber::VideoSource>(std::move(source));
                                }});
            return list;
        });
    }
    ~FakeDevices() { videograbber::SetDeviceProvider({}); }

    std::vector<std::string> log;
    FakeVideoSource *opened = nullptr; // the source opened last

private:
    std::vector<std::pair<QString, FakeProfile>> m_devices;
};
