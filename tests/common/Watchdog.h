// Ends the test program when a test is still running after a time limit, so that a hang in a
// nested event loop, or a thread stuck inside a library that cannot be freed from within the
// process, fails the test with a message instead of stalling the suite. The message is made
// beforehand and written with write(2): a frozen allocator must not stop it.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

class Watchdog
{
public:
    explicit Watchdog(std::chrono::seconds limit) : Watchdog("the test", limit) {}
    Watchdog(const std::string &what, std::chrono::seconds limit)
        : m_message("\nwatchdog: " + what + " still runs after " + std::to_string(limit.count()) +
                    " s, stopped.\n"),
          m_thread([this, limit] {
              std::unique_lock<std::mutex> lock(m_mutex);
              if (m_released.wait_for(lock, limit, [this] { return m_done; }))
                  return;
              [[maybe_unused]] const ssize_t written =
                  ::write(STDERR_FILENO, m_message.data(), m_message.size());
              ::_exit(3);
          })
    {
    }
    ~Watchdog()
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_released.notify_all();
        m_thread.join();
    }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

private:
    std::string m_message;
    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_done = false;
    std::thread m_thread; // last: it starts once the members it waits on exist
};
