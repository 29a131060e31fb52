// A height profile along a line across the height map.
#pragma once

#include "Heights.h"
#include "Units.h"

#include <QImage>
#include <QPoint>

#include <vector>

namespace relief {

struct ProfileSample
{
    double distance; // along the line from its start, in the units' length unit
    double height;   // in the units' height unit
};

struct Profile
{
    QPoint from; // image pixels of the two ends
    QPoint to;
    std::vector<ProfileSample> samples;
    double length = 0.0; // of the whole line
    double rise = 0.0;   // height at the end less height at the start
};

// Samples `heights` at every pixel step along the line from `from` to `to` (both inside the
// map), each at the nearest pixel, ends included.
Profile SampleProfile(const HeightMap &heights, QPoint from, QPoint to, const Units &units);

// The samples as CSV in UTF-8: the header "расстояние (<unit>),высота (<unit>)", then
// "distance,height" per sample, in the C locale.
QByteArray ProfileCsv(const Profile &profile, const Units &units);

} // namespace relief
