// The relief viewer's arithmetic that needs no window and no GL context: the height statistics
// of the sampled mesh, the cutting-level track bar's rules and the rotation steps.
#pragma once

#include "Calibration.h"
#include "Heights.h"

#include <QImage>
#include <QPoint>

#include <cstdint>
#include <optional>

namespace relief {

// Only every fifth pixel in each direction becomes a mesh vertex.
constexpr int kSampleStep = 5;

// The quads of a mesh of every `step`-th pixel of a `width` x `height` image: rows t < H - step
// and columns u < W - step.
long QuadCount(int width, int height, int step);

// Result of the statistics pass over the quads' first corners (rows t < H - 5, columns
// u < W - 5, both in steps of 5). `weightedSum` is the sum of h * 1 / ((W/5 + 1) * (H/5 + 1)),
// whose divisor is larger than the number of samples. With no samples min stays 255, max 0.
struct HeightStats
{
    float min = 255.0f;
    float max = 0.0f;
    float weightedSum = 0.0f;
};

HeightStats SampleHeights(const HeightMap &heights);

// The track bar's range and position with the rules of the class library's track bar, which
// QSlider does not share: a new minimum above the maximum and a new maximum below the minimum
// are ignored, and the position is pulled into the range. Each setter reports whether the
// position really changed (the track bar then runs its change handler).
class TrackRange
{
public:
    TrackRange(int min, int max, int position) : m_min(min), m_max(max), m_position(position) {}

    bool setMin(int min);
    bool setMax(int max);
    bool setPosition(int position);

    int min() const { return m_min; }
    int max() const { return m_max; }
    int position() const { return m_position; }

private:
    bool clampPosition(int wanted);

    int m_min;
    int m_max;
    int m_position;
};

// One step of the mouse rotation. `angle` is AngleZ when the drag turns about the height axis
// (left button: by the horizontal distance), otherwise AngleX (by the vertical distance). The
// sign comes from turn = a1*b2 - b1*a2, the pointer's positions relative to the view's centre
// (w div 2, h div 2) with y up; positive turn (counter-clockwise) increases the angle. The step
// is real, 180 degrees per view width (or height), truncated toward zero; the result is then
// wrapped once: below 0 add 360, then above 360 subtract 360 (360 itself stays).
std::int32_t RotateStep(std::int32_t angle, QPoint from, QPoint to, int viewWidth, int viewHeight,
                        bool aboutHeightAxis);

// The heights' scale that draws a calibrated relief to its true proportions at exaggeration 1:
// one code is umPerLayer / 5 micrometres high, one pixel umPerPixel across, so a code is
// umPerLayer / (5 x umPerPixel) mesh units (pixels) high. 1 (a code per pixel) without a valid
// calibration.
float TrueHeightScale(const std::optional<Calibration> &calibration);

// One tick of the automatic rotation: 5 degrees more, and above 360 back by 360.
std::int32_t AutoRotateStep(std::int32_t angleZ);

} // namespace relief
