// The stacking settings record kept in Set3D.cfg beside the executable: 8 bytes, the zone
// (int32, little-endian), model saving (one byte, non-zero is on) and three reserved bytes that
// are written back as read. The frame alignment switch lives in Config/Align.cfg, one byte of
// its own (1 = on), so that the record keeps its layout.
#pragma once

#include "BlendMode.h"
#include "Failure.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>

struct TSet3D
{
    static constexpr int kFileSize = 8;
    static constexpr std::int32_t kDefaultZone = 5;

    std::int32_t ZoneSize = kDefaultZone;
    bool SaveModel = true;
    std::array<std::uint8_t, 3> Reserved{0, 0, 0};
};

// What cannot be read gives its default, and a zone the stack cannot use (outside 1..30) gives 5.
TSet3D DecodeSet3D(const QByteArray &record);
QByteArray EncodeSet3D(const TSet3D &record);

// Reads the record from `fileName`. A missing file, one that is no regular file (a FIFO would
// keep the start waiting for a writer) or cannot be read gives the defaults, as a short one.
TSet3D LoadSet3DFile(const QString &fileName);
// Whole or not at all, through a temporary file renamed over the target; the reason in `why`.
bool SaveSet3DFile(const QString &fileName, const TSet3D &record, Failure *why);

// Config/Align.cfg: only the single byte 1 turns alignment on; anything else (no file, another
// length or value) leaves it off, so a damaged file never changes what a run computes.
bool LoadAlignSwitch(const QString &fileName);
bool SaveAlignSwitch(const QString &fileName, bool on, Failure *why);

// Config/Blend.cfg: how the runs make the sharp image, one line with the mode's name ("layer",
// "seamless"). Anything else (no file, another text) gives the layer pick.
BlendMode LoadBlendMode(const QString &fileName);
bool SaveBlendMode(const QString &fileName, BlendMode mode, Failure *why);
