// A video source that records what the grabber asks of it and delivers frames on request, for
// the tests of the video tab's handlers.
#pragma once

#include "DeviceList.h"
#include "VideoSource.h"

#include <QStringList>

#include <algorithm>
#include <functional>

#include <memory>
#include <string>
#include <vector>

struct FakeProfile
{
    QStringList standards;
    QStringList inputs;
    QList<QSize> sizes{QSize(320, 240), QSize(640, 480)};
    int size = 1;
    // A focus control 0 .. focusMax in steps of focusStep (none without).
    bool focus = false;
    int focusMax = 1000;
    int focusStep = 1;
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
    videograbber::SettingRange range(videograbber::Setting s) const override
    {
        if (s != videograbber::Setting::Focus || !m_profile.focus)
            return {};
        return {true, false, 0, m_profile.focusMax, m_profile.focusStep, 0};
    }
    bool isAuto(videograbber::Setting) const override { return false; }
    int value(videograbber::Setting s) const override { return range(s).available ? m_focus : 0; }
    // Focus writes are logged as "focus <value>".
    bool set(videograbber::Setting s, bool, bool restoreDefault, int value) override
    {
        if (!range(s).available)
            return false;
        m_focus = restoreDefault ? 0 : std::clamp(value, 0, m_profile.focusMax);
        m_framesSinceFocus = 0;
        m_log.push_back("focus " + std::to_string(m_focus));
        return true;
    }
    std::vector<videograbber::DeviceControl> controls() const override { return {}; }
    bool setControl(std::uint32_t, int) override { return false; }
    std::vector<videograbber::StreamFormat> formats() const override { return {{0x56595559u, "YUYV"}}; }
    int format() const override { return 0; }
    void setFormat(int) override {}
    QList<double> frameRates() const override { return {30.0}; }
    double frameRate() const override { return 30.0; }
    void setFrameRate(double) override {}

    // Delivers one frame of the current size stamped now: grey, or `picture` of the focus when
    // it is set. The frame's texts "focus" and "sinceMove" tell the focus it shows and how many
    // frames came before it since the focus was last written.
    void emitFrame(int grey = 128)
    {
        QImage frame;
        if (picture) {
            frame = picture(m_focus, m_frameSize);
        } else {
            frame = QImage(m_frameSize, QImage::Format_BGR888);
            frame.fill(QColor(grey, grey, grey));
        }
        frame.setText(QStringLiteral("focus"), QString::number(m_focus));
        frame.setText(QStringLiteral("sinceMove"), QString::number(m_framesSinceFocus++));
        if (onFrame)
            onFrame(frame, videograbber::MonotonicMicros());
    }
    int focus() const { return m_focus; }

    std::function<QImage(int focus, QSize size)> picture;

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
    int m_focus = 0;
    int m_framesSinceFocus = 0;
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
