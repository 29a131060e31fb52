/*
 * Streams computed frames from a timer, so that a caller meets a video source with settings,
 * inputs, standards and sizes like a device's. start() builds the pixel source for the chosen
 * size; each timer tick then makes deliverFrame() take the colour bars or a rendered specimen, run
 * it through applyPicture() and hand it to onFrame. Settings and input are read afresh on every
 * tick, while a new size waits for the next start(). The free functions at the end build the
 * specimen from the same seed and layer count, so their images can be compared with delivered
 * frames.
 */
#include "TestCamera.h"

#include "MovingSeries.h"
#include "Pcg32.h"
#include "SyntheticSeries.h"

#include <QTimer>

#include <algorithm>
#include <array>
#include <cmath>

namespace videograbber {

namespace {

// Layers of the synthetic relief; the focus control moves through them in hundredths.
constexpr int kLayers = kTestCameraLayers;
constexpr int kFocusPerLayer = kTestCameraFocusPerLayer;
// Shared by the camera and the free functions below. The noise table and the place it is read from
// use kSeed + 1 and kSeed + 2, so their generators are seeded apart.
constexpr std::uint32_t kSeed = 20261219;

struct SettingSpec
{
    // range.def is the starting value and also what effective() uses while the automatic mode is
    // on. Entries are found by casting a Setting to an index, so kSpecs must keep that enum's
    // order.
    SettingRange range;
    bool autoOnAtStart;
};

// Fixed ranges and defaults, roughly those of a USB microscope camera.
constexpr std::array<SettingSpec, kSettingCount> kSpecs{{
    {{true, true, -64, 64, 1, 0}, false},                           // brightness
    {{true, false, 0, 100, 1, 50}, false},                          // contrast
    {{true, true, -180, 180, 1, 0}, false},                         // hue
    {{true, false, 0, 200, 1, 100}, false},                         // saturation
    {{true, false, 0, 10, 1, 3}, false},                            // sharpness
    {{true, false, 50, 300, 1, 100}, false},                        // gamma
    {{true, true, 2800, 6500, 10, 5000}, true},                     // white balance
    {{true, true, 0, 100, 1, 0}, false},                            // gain
    {{true, true, 1, 1000, 1, 300}, true},                          // exposure
    {{true, true, 0, (kLayers - 1) * kFocusPerLayer, 1, 0}, false}, // focus
}};

// In the order of kSpecs: controls() uses one index for both arrays.
const char *const kSettingNames[kSettingCount] = {"Яркость",    "Контраст", "Тон",           "Насыщенность",
                                                  "Четкость",   "Гамма",    "Баланс белого", "Усиление",
                                                  "Экспозиция", "Фокус"};

std::uint8_t clampByte(double v)
{
    // Rounds before clamping, so 254.6 gives 255 and -3.2 gives 0. A plain cast would drop the
    // fraction and is undefined for values outside the byte range.
    return std::uint8_t(std::clamp(std::lround(v), 0L, 255L));
}

// Colour bars of the second input.
QImage colourBars(QSize size)
{
    // Stored in the byte order of Format_BGR888, blue first, so {0, 255, 255} is yellow and {0, 0,
    // 255} is red.
    static constexpr std::array<std::array<std::uint8_t, 3>, 8> kBars{{{255, 255, 255},
                                                                       {0, 255, 255},
                                                                       {255, 255, 0},
                                                                       {0, 255, 0},
                                                                       {255, 0, 255},
                                                                       {0, 0, 255},
                                                                       {255, 0, 0},
                                                                       {0, 0, 0}}};
    QImage img(size, QImage::Format_BGR888);
    for (int y = 0; y < size.height(); ++y) {
        std::uint8_t *row = img.scanLine(y);
        for (int x = 0; x < size.width(); ++x) {
            // Multiplying before dividing spreads the eight bars over the width: at 640 pixels, x
            // = 79 gives bar 0, x = 80 gives bar 1 and the last column, x = 639, gives bar 7.
            const auto &bar = kBars[std::size_t(x * 8 / size.width())];
            std::copy(bar.begin(), bar.end(), row + 3 * x);
        }
    }
    return img;
}

// Back and forth between -reach and reach at one unit of u per unit, from 0 upwards.
double triangleWave(double u, double reach)
{
    // The period is 4 * reach. With reach 24, u = 0 gives 24 - |24 - 48| = 0, u = 24 gives 24, u =
    // 48 gives 0 again and u = 72 gives -24. Without the reach added inside fmod the wave would
    // start at -reach.
    return reach - std::fabs(std::fmod(u + reach, 4.0 * reach) - 2.0 * reach);
}

sampleseries::SeriesMotion motionOf(const TestCameraRealism &realism)
{
    // Ten layers have nine steps between them and the factors multiply: a breathing of 10 percent
    // gives 1.1^(1/9) - 1, about 0.0106 per layer, which compounds back to 1.1 over the range.
    sampleseries::SeriesMotion motion;
    // The whole range's change spread evenly over its layers, as a factor per layer.
    motion.breathing = std::pow(1.0 + realism.breathing / 100.0, 1.0 / (kLayers - 1)) - 1.0;
    return motion;
}

double slackOf(const TestCameraRealism &realism)
{
    // The largest shift that render() asks for in either direction, so the series knows of the
    // drift before its first frame.
    return realism.drift > 0.0 ? kTestCameraDriftReach : 0.0;
}

// The specimen as a less than ideal camera shows it. The picture is the MovingSeries' view at the
// focus (so the magnification follows the focus), shifted by the drift of the frame's number;
// the noise comes from a table of gaussian values, read from a fresh place for every frame.
class CameraPicture
{
public:
    CameraPicture(QSize size, const TestCameraRealism &realism)
        : m_realism(realism),
          m_series(size.width(), size.height(), kLayers, kSeed, motionOf(realism), slackOf(realism))
    {
        // Without noise the table stays empty, which render() takes as the sign to skip
        // addNoise().
        if (realism.noise > 0.0)
            makeNoise(realism.noise);
    }

    QImage render(double focusDepth)
    {
        double dx = 0.0, dy = 0.0;
        if (m_realism.drift > 0.0) {
            // Worked out from the frame number instead of summed up, so no rounding error gathers.
            // With a drift of 1, frame 10 sits at (10, 6) and frame 40 at (8, 24), already on its
            // way back in x.
            const double travelled = double(m_frames) * m_realism.drift;
            dx = triangleWave(travelled, kTestCameraDriftReach);
            dy = triangleWave(0.6 * travelled, kTestCameraDriftReach);
        }
        // Counted after the position is taken, so the first frame has no shift.
        ++m_frames;
        QImage frame = m_series.renderView(focusDepth, dx, dy, focusDepth);
        if (!m_noise.empty())
            addNoise(frame);
        return frame;
    }

    QImage sharpEverywhere() const { return m_series.focusedEverywhere(); }

private:
    // Has to be a power of two, because addNoise() wraps its index with a mask. A 1280 x 960 frame
    // uses 3686400 of the 4194304 values, so none comes twice within it.
    static constexpr std::size_t kNoiseValues = std::size_t(1) << 22; // more than a 1280 x 960 frame's

    void makeNoise(double sigma)
    {
        m_noise.resize(kNoiseValues);
        sampleseries::Pcg32 rng(kSeed + 1);
        for (std::size_t i = 0; i < kNoiseValues; i += 2) {
            // Box-Muller: two independent normal values from two uniform ones.
            const double u = 1.0 - rng.unit(), v = rng.unit();
            const double r = sigma * std::sqrt(-2.0 * std::log(u));
            // Limited to the widest change a byte can show, which also keeps the rounded value
            // well inside 16 bits.
            m_noise[i] = std::int16_t(std::lround(std::clamp(r * std::cos(2.0 * M_PI * v), -255.0, 255.0)));
            m_noise[i + 1] =
                std::int16_t(std::lround(std::clamp(r * std::sin(2.0 * M_PI * v), -255.0, 255.0)));
        }
    }

    void addNoise(QImage &frame)
    {
        // One random starting place per frame and then a plain run through the table costs far
        // less than a new gaussian value for each byte.
        std::size_t at = m_rng.below(std::uint32_t(kNoiseValues));
        const int rowBytes = frame.width() * 3;
        for (int y = 0; y < frame.height(); ++y) {
            std::uint8_t *p = frame.scanLine(y);
            for (int i = 0; i < rowBytes; ++i) {
                // The sum is an int, so it may leave the byte range before the clamp: 250 + 20 is
                // stored as 255.
                p[i] = std::uint8_t(std::clamp(p[i] + m_noise[at], 0, 255));
                at = (at + 1) & (kNoiseValues - 1);
            }
        }
    }

    TestCameraRealism m_realism;
    sampleseries::MovingSeries m_series;
    std::vector<std::int16_t> m_noise;
    sampleseries::Pcg32 m_rng{kSeed + 2};
    // Counts rendered frames, not timer ticks: it stands still while the colour bars are shown or
    // no receiver is set.
    std::uint64_t m_frames = 0;
};

class TestCamera final : public VideoSource
{
public:
    TestCamera(TestProfile profile, const TestCameraRealism &realism) : m_profile(profile), m_realism(realism)
    {
        for (int i = 0; i < kSettingCount; ++i) {
            m_auto[std::size_t(i)] = kSpecs[std::size_t(i)].autoOnAtStart;
            m_value[std::size_t(i)] = kSpecs[std::size_t(i)].range.def;
        }
        m_timer.setTimerType(Qt::PreciseTimer);
        // The connection belongs to m_timer, a member, so it ends with the camera that the lambda
        // captures.
        QObject::connect(&m_timer, &QTimer::timeout, [this] { deliverFrame(); });
    }

    QStringList standards() const override
    {
        if (m_profile == TestProfile::NoFocus)
            return {};
        return {QStringLiteral("PAL"), QStringLiteral("NTSC")};
    }
    // The -1 also makes nominalRate() fall back to 25 for the profile without standards.
    int standard() const override { return m_profile == TestProfile::NoFocus ? -1 : m_standard; }
    bool setStandard(int index) override
    {
        // The list is empty for NoFocus, so every index is refused there.
        if (index < 0 || index >= standards().size())
            return false;
        m_standard = index;
        // A running timer keeps its old interval until it is started again. m_standard has to be
        // set before this, as frameInterval() reads it.
        if (m_timer.isActive())
            m_timer.start(frameInterval());
        return true;
    }

    QStringList inputs() const override
    {
        if (m_profile == TestProfile::NoFocus)
            return {QStringLiteral("Камера")};
        return {QStringLiteral("Микроскоп"), QStringLiteral("Тестовая таблица")};
    }
    int input() const override { return m_input; }
    bool setInput(int index) override
    {
        if (index < 0 || index >= inputs().size())
            return false;
        m_input = index;
        return true;
    }

    QList<QSize> sizes() const override
    {
        return {QSize(320, 240), QSize(640, 480), QSize(1024, 768), QSize(1280, 960)};
    }
    int size() const override { return m_size; }
    void setSize(int index) override
    {
        // Only remembered here: a running stream keeps its size until the next start().
        if (index >= 0 && index < sizes().size())
            m_size = index;
    }

    bool start(Failure * = nullptr) override
    {
        const QSize wanted = sizes().at(m_size);
        // Rebuilds only for the first start or a new size. A restart at the same size keeps the
        // CameraPicture and with it the place the drift has reached. m_realism is set once, in the
        // constructor, so only one of the two pointers is ever filled.
        if ((!m_specimen && !m_picture) || m_frameSize != wanted) {
            // The ideal camera draws the specimen itself: its frames stay exactly what they were.
            if (m_realism.ideal())
                m_specimen = std::make_unique<sampleseries::SyntheticSpecimen>(
                    wanted.width(), wanted.height(), kLayers, kSeed);
            else
                m_picture = std::make_unique<CameraPicture>(wanted, m_realism);
            m_bars = colourBars(wanted);
        }
        m_frameSize = wanted;
        m_timer.start(frameInterval());
        return true;
    }
    void stop() override { m_timer.stop(); }
    bool streaming() const override { return m_timer.isActive(); }
    QSize frameSize() const override { return m_frameSize; }

    SettingRange range(Setting s) const override
    {
        if (!offers(s))
            return {};
        return kSpecs[std::size_t(s)].range;
    }
    bool isAuto(Setting s) const override { return offers(s) && m_auto[std::size_t(s)]; }
    int value(Setting s) const override { return offers(s) ? m_value[std::size_t(s)] : 0; }
    bool set(Setting s, bool autoMode, bool restoreDefault, int value) override
    {
        if (!offers(s))
            return false;
        const SettingRange &r = kSpecs[std::size_t(s)].range;
        m_auto[std::size_t(s)] = r.hasAuto && autoMode;
        // The stored value is left alone, so it comes back into effect when setControl() switches
        // the automatic mode off.
        if (m_auto[std::size_t(s)])
            return true;
        m_value[std::size_t(s)] = restoreDefault ? r.def : std::clamp(value, r.min, r.max);
        return true;
    }

    std::vector<DeviceControl> controls() const override
    {
        std::vector<DeviceControl> list;
        for (int i = 0; i < kSettingCount; ++i) {
            const auto s = Setting(i);
            if (!offers(s))
                continue;
            const SettingRange &r = kSpecs[std::size_t(i)].range;
            DeviceControl c;
            // A setting's index is its id, and its automatic switch follows it in the list with
            // kAutoBase added: brightness is 0 and 100, white balance 6 and 106.
            c.id = std::uint32_t(i);
            c.name = QString::fromUtf8(kSettingNames[i]);
            c.min = r.min;
            c.max = r.max;
            c.step = r.step;
            c.def = r.def;
            c.value = m_value[std::size_t(i)];
            c.inactive = m_auto[std::size_t(i)];
            list.push_back(c);
            if (r.hasAuto) {
                DeviceControl a;
                a.id = kAutoBase + std::uint32_t(i);
                a.name = c.name + QStringLiteral(", авто");
                a.kind = DeviceControl::Kind::Boolean;
                a.max = 1;
                a.def = kSpecs[std::size_t(i)].autoOnAtStart ? 1 : 0;
                a.value = m_auto[std::size_t(i)] ? 1 : 0;
                list.push_back(a);
            }
        }
        return list;
    }
    bool setControl(std::uint32_t id, int value) override
    {
        if (id >= kAutoBase) {
            const auto s = Setting(id - kAutoBase);
            if (int(s) >= kSettingCount || !offers(s) || !kSpecs[std::size_t(s)].range.hasAuto)
                return false;
            m_auto[std::size_t(s)] = value != 0;
            return true;
        }
        // Unlike set(), which leaves the automatic mode in order to store a value, this refuses
        // the value while that mode is on.
        if (int(id) >= kSettingCount || !offers(Setting(id)) || m_auto[id])
            return false;
        return set(Setting(id), false, false, value);
    }

    std::vector<StreamFormat> formats() const override
    {
        return {StreamFormat{0x33424752u /* BGR3 */, QStringLiteral("BGR 24 бит")}};
    }
    int format() const override { return 0; }
    void setFormat(int) override {}
    QList<double> frameRates() const override { return {nominalRate()}; }
    double frameRate() const override { return nominalRate(); }
    void setFrameRate(double) override {}

private:
    // Has to be at least kSettingCount, or the ids of values and automatic switches would overlap.
    static constexpr std::uint32_t kAutoBase = 100;

    bool offers(Setting s) const { return !(m_profile == TestProfile::NoFocus && s == Setting::Focus); }
    double nominalRate() const { return standard() == 1 ? 30.0 : 25.0; }
    // In whole milliseconds: 25 fps gives 40 and 30 fps gives 33.
    int frameInterval() const { return int(std::lround(1000.0 / nominalRate())); }

    int effective(Setting s) const
    {
        // Automatic exposure, for example, counts as 300, which applyPicture() turns into a factor
        // of 1. Automatic focus does not come through here; deliverFrame() handles it.
        return m_auto[std::size_t(s)] ? kSpecs[std::size_t(s)].range.def : m_value[std::size_t(s)];
    }

    void deliverFrame()
    {
        if (!onFrame)
            return;
        // Shared with the bars; applyPicture detaches it only when it changes a pixel.
        QImage frame;
        if (m_input == 1) {
            frame = m_bars;
        } else {
            // Automatic focus, or none at all, holds the middle of the relief.
            const bool held = !offers(Setting::Focus) || m_auto[std::size_t(Setting::Focus)];
            // The middle is 9 * 100 / 2 = 450, a depth of 4.5, halfway between two layers. The
            // default of 0 from kSpecs plays no part in automatic focus.
            const int focus =
                held ? (kLayers - 1) * kFocusPerLayer / 2 : m_value[std::size_t(Setting::Focus)];
            const double depth = double(focus) / kFocusPerLayer;
            frame = m_specimen ? m_specimen->renderFrame(depth) : m_picture->render(depth);
        }
        applyPicture(frame);
        onFrame(frame, MonotonicMicros());
    }

    // The picture settings as a per-channel tone curve and a colour matrix.
    void applyPicture(QImage &frame) const
    {
        // The divisors make the defaults neutral: contrast 50, gamma 100, exposure 300 and gain 0
        // each give a factor or exponent of 1, and brightness 0 adds nothing.
        const double brightness = effective(Setting::Brightness);
        const double contrast = effective(Setting::Contrast) / 50.0;
        const double gamma = effective(Setting::Gamma) / 100.0;
        const double gain = 1.0 + effective(Setting::Gain) / 100.0;
        const double exposure = effective(Setting::Exposure) / 300.0;
        // Warm below the default temperature, cool above it.
        const double warmth = (effective(Setting::WhiteBalance) - 5000) / 3700.0;
        // At 2800 the warmth is about -0.59, so blue is multiplied by 0.82 and red by 1.18; green
        // stays as it is.
        const std::array<double, 3> channelGain{1.0 + 0.3 * warmth, 1.0, 1.0 - 0.3 * warmth}; // B, G, R
        // The table replaces a pow call for every pixel. identity survives only if all 768 entries
        // map a value to itself.
        std::array<std::array<std::uint8_t, 256>, 3> lut{};
        bool identity = true;
        for (int c = 0; c < 3; ++c)
            for (int v = 0; v < 256; ++v) {
                double x = v * exposure * gain * channelGain[std::size_t(c)];
                // Contrast turns about 128: with a factor of 2 and no brightness, 148 becomes 168
                // and 108 becomes 88.
                x = (x - 128.0) * contrast + 128.0 + brightness;
                // Clamped before pow, since a negative base with a fractional exponent gives NaN.
                x = 255.0 * std::pow(std::clamp(x / 255.0, 0.0, 1.0), 1.0 / gamma);
                lut[std::size_t(c)][std::size_t(v)] = clampByte(x);
                identity = identity && lut[std::size_t(c)][std::size_t(v)] == v;
            }
        const double saturation = effective(Setting::Saturation) / 100.0;
        const double hue = effective(Setting::Hue) * M_PI / 180.0;
        const bool colour = saturation != 1.0 || hue != 0.0;
        // At the default settings the picture stays as rendered: no pass over its pixels.
        if (identity && !colour)
            return;
        // Rotation about the grey axis by the hue angle, scaled by the saturation.
        const double cs = std::cos(hue) * saturation, sn = std::sin(hue) * saturation;
        for (int y = 0; y < frame.height(); ++y) {
            std::uint8_t *p = frame.scanLine(y);
            for (int x = 0; x < frame.width(); ++x, p += 3) {
                double b = lut[0][p[0]], g = lut[1][p[1]], r = lut[2][p[2]];
                if (colour) {
                    const double grey = (r + g + b) / 3.0;
                    // The distances of blue and red from grey are enough, as the three distances
                    // add up to zero. Saturation 0 makes cs and sn 0, which leaves pure grey.
                    const double u = b - grey, v = r - grey;
                    const double u2 = u * cs - v * sn, v2 = u * sn + v * cs;
                    b = grey + u2;
                    r = grey + v2;
                    // Green takes what is left of the sum, so the mean of the three stays at grey
                    // until the bytes are clamped.
                    g = 3.0 * grey - b - r;
                }
                p[0] = clampByte(b);
                p[1] = clampByte(g);
                p[2] = clampByte(r);
            }
        }
    }

    TestProfile m_profile;
    TestCameraRealism m_realism;
    int m_standard = 0;
    int m_input = 0;
    int m_size = 1;
    QSize m_frameSize;
    std::unique_ptr<sampleseries::SyntheticSpecimen> m_specimen; // the ideal camera's
    std::unique_ptr<CameraPicture> m_picture;                    // or the realistic one's
    QImage m_bars;
    QTimer m_timer;
    std::array<bool, kSettingCount> m_auto{};
    std::array<int, kSettingCount> m_value{};
};

} // namespace

QImage TestCameraTrueHeightMap(QSize size)
{
    return sampleseries::SyntheticSpecimen(size.width(), size.height(), kLayers, kSeed).trueHeightMap();
}

QString TestCameraName(TestProfile profile)
{
    return profile == TestProfile::Microscope ? QStringLiteral("Focalis: тестовый микроскоп")
                                              : QStringLiteral("Focalis: тестовая камера без фокуса");
}

std::function<QImage(int focus)> TestCameraFrames(QSize size)
{
    // std::function needs a copyable callable, hence the shared pointer: all copies of the
    // returned function render from one specimen, which lives as long as the last of them.
    auto specimen =
        std::make_shared<const sampleseries::SyntheticSpecimen>(size.width(), size.height(), kLayers, kSeed);
    return [specimen](int focus) { return specimen->renderFrame(double(focus) / kFocusPerLayer); };
}

QImage TestCameraSharpEverywhere(QSize size, const TestCameraRealism &realism)
{
    // Takes the same arguments as the series inside CameraPicture, so the result lines up with
    // that camera's frames.
    return sampleseries::MovingSeries(size.width(), size.height(), kLayers, kSeed, motionOf(realism),
                                      slackOf(realism))
        .focusedEverywhere();
}

TestCameraRealism TestCameraRealism::FromEnvironment()
{
    const auto number = [](const char *name) {
        bool ok = false;
        // A missing variable reads as an empty string, which fails the conversion. Text that
        // converts to an infinity or NaN is caught by isfinite and gives 0 as well.
        const double v = qEnvironmentVariable(name).toDouble(&ok);
        return ok && std::isfinite(v) ? v : 0.0;
    };
    TestCameraRealism realism;
    realism.noise = std::max(0.0, number("FOCALIS_TEST_CAMERA_NOISE"));
    // Beyond a halving or doubling of the picture the specimen's margin would grow without need.
    realism.breathing = std::clamp(number("FOCALIS_TEST_CAMERA_BREATHING"), -50.0, 100.0);
    // At most one reach per frame, so the picture moves by no more than 24 pixels from one frame
    // to the next in either direction.
    realism.drift = std::clamp(number("FOCALIS_TEST_CAMERA_DRIFT"), 0.0, kTestCameraDriftReach);
    return realism;
}

std::unique_ptr<VideoSource> MakeTestCamera(TestProfile profile)
{
    return MakeTestCamera(profile, TestCameraRealism::FromEnvironment());
}

std::unique_ptr<VideoSource> MakeTestCamera(TestProfile profile, const TestCameraRealism &realism)
{
    return std::make_unique<TestCamera>(profile, realism);
}

bool TestCamerasWanted()
{
    return qEnvironmentVariable("FOCALIS_TEST_CAMERA") == QLatin1String("1");
}

std::vector<DeviceEntry> TestCameraDevices()
{
    std::vector<DeviceEntry> list;
    if (!TestCamerasWanted())
        return list;
    // An entry holds only the profile. The camera is made, and the environment read for its
    // realism, each time the entry is opened.
    for (TestProfile p : {TestProfile::Microscope, TestProfile::NoFocus})
        list.push_back({TestCameraName(p), [p](Failure *) { return MakeTestCamera(p); }});
    return list;
}

} // namespace videograbber
