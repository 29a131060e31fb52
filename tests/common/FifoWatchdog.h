// FIFOs in place of files, for tests of code that must not wait on one. Should the code under
// test block opening a FIFO anyway, the watchdog, after its patience, keeps opening each FIFO
// for writing and letting go: the blocked open returns, the read sees the end, and the test
// goes on to fail on `fired()` instead of hanging.
#pragma once

#include <QFile>
#include <QStringList>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

class FifoWatchdog
{
public:
    explicit FifoWatchdog(const QStringList &paths, std::chrono::seconds patience = std::chrono::seconds(10))
    {
        for (const QString &path : paths) {
            m_paths.push_back(QFile::encodeName(path));
            m_ready = ::mkfifo(m_paths.back().constData(), 0600) == 0 && m_ready;
        }
        m_thread = std::thread([this, patience] { watch(patience); });
    }
    ~FifoWatchdog()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    FifoWatchdog(const FifoWatchdog &) = delete;
    FifoWatchdog &operator=(const FifoWatchdog &) = delete;

    // Every FIFO was made.
    bool ready() const { return m_ready; }
    // The patience ran out: something waited on a FIFO.
    bool fired() const { return m_fired; }

private:
    void watch(std::chrono::seconds patience)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_wake.wait_for(lock, patience, [this] { return m_done; }))
            return;
        m_fired = true;
        while (!m_wake.wait_for(lock, std::chrono::milliseconds(50), [this] { return m_done; })) {
            for (const QByteArray &path : m_paths) {
                // Succeeds only while a reader has it open; a reader blocked in open returns.
                const int fd = ::open(path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0)
                    ::close(fd);
            }
        }
    }

    std::vector<QByteArray> m_paths;
    bool m_ready = true;
    std::atomic<bool> m_fired{false};
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_done = false;
    std::thread m_thread;
};
