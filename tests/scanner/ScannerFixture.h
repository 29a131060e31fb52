// Helpers of the scanner suites: SANE's own test backend behind a private configuration folder,
// and settings that choose its source, mode and picture.
#pragma once

#include "Watchdog.h"

#include "twain.h"

#include <QString>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

using OptionList = QList<QPair<QString, QString>>;

// Points SANE at a configuration folder of this process that enables the test backend only.
// Call before the first call of the scanner layer.
void UseTestBackend();

constexpr const char *kFlatbed = "Flatbed";
constexpr const char *kFeeder = "Automatic Document Feeder";

// The test backend's first device with `source`, colour at 25 dpi, a colour pattern, normal
// reads, then `extra` (applied last, so it may override).
scanner::SourceSettings testSource(const QString &source, const OptionList &extra = {});

// Acquires one image through the layer alone and releases it; a null image when none came.
QImage scanOnce(const scanner::SourceSettings &settings, Failure *why = nullptr);
