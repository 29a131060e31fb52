// Helpers of the scanner suites: SANE's own test backend behind a private configuration folder,
// and settings that choose its source, mode and picture.
#pragma once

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
QImage scanOnce(const scanner::SourceSettings &settings);

// Ends the process with a message when `limit` passes before it goes out of scope. A thread
// stuck inside a library cannot be freed from within the process, and a suite must fail rather
// than hang. The message is made beforehand: a frozen allocator must not stop it.
class Watchdog
{
public:
    Watchdog(const std::string &what, std::chrono::seconds limit);
    ~Watchdog();
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

private:
    std::string m_message;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_over = false;
    std::thread m_thread;
};
