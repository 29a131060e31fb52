// The camera dialog's stored settings: the picture flips, in a fixed 1288-byte record kept in
// Config/Capture.stp beside the executable. Only the two flips are used; every other byte is
// reserved and carried through unchanged from the file that was read.
#pragma once

#include "Failure.h"

#include <QString>

#include <bit>
#include <cstddef>
#include <cstdint>

struct TCapSave
{
    // The part of the record that lies in the file, byte for byte, as the original layout
    // keeps it in memory (little-endian, 8-byte alignment of WideValues).
    struct Stored
    {
        std::uint8_t Flags[20];       // [0] flip vertical, [1] flip horizontal (non-zero = on)
        std::int32_t Values[20];      // reserved
        std::uint8_t Gap[4];          // alignment gap before WideValues, reserved
        std::uint64_t WideValues[20]; // reserved
        char Text[1024];              // reserved, zero-terminated text
    };

    QString FilePath; // full path of the settings file; not stored in it
    Stored Data{};

    static constexpr std::size_t kFileSize = 1288;

    bool FlipVertical() const { return Data.Flags[0] != 0; }
    bool FlipHorizontal() const { return Data.Flags[1] != 0; }
    void SetFlipVertical(bool on) { Data.Flags[0] = on ? 1 : 0; }
    void SetFlipHorizontal(bool on) { Data.Flags[1] = on ? 1 : 0; }
};

static_assert(std::endian::native == std::endian::little, "the record is stored as it lies in memory");
static_assert(sizeof(TCapSave::Stored) == TCapSave::kFileSize);
static_assert(offsetof(TCapSave::Stored, Values) == 20);
static_assert(offsetof(TCapSave::Stored, Gap) == 100);
static_assert(offsetof(TCapSave::Stored, WideValues) == 104);
static_assert(offsetof(TCapSave::Stored, Text) == 264);

// FilePath := folder + "Config/Capture.stp" (folder ends with '/'), then LoadCapSave.
// False only when a missing file could not be created; `error` then says why.
bool OpenCapSave(TCapSave &record, const QString &folder, Failure *error = nullptr);

// Reads the first 1288 bytes of an existing file into the record. A file that cannot be read,
// is no regular file or is shorter leaves the record new (flips off); it is written whole at
// the next save. A missing file is created from the record (SaveCapSave). False when that
// creation failed.
bool LoadCapSave(TCapSave &record, Failure *error = nullptr);

// Writes the 1288 bytes of the record to FilePath through a temporary file renamed over it, so
// a failed write leaves the previous file. False, with the system's reason in `error`, when the
// file could not be written.
bool SaveCapSave(const TCapSave &record, Failure *error = nullptr);
