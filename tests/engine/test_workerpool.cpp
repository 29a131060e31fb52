#include "CpuCount.h"
#include "WorkerPool.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Every task of a call is done exactly once, whatever number of slots takes part, and no slot
// runs twice.
TEST(WorkerPoolTest, RunSharesTasksOverDistinctSlots)
{
    WorkerPool pool(3);
    for (const int participants : {1, 2, 4, 9}) {
        constexpr int kTasks = 500;
        std::atomic<int> next{0};
        std::vector<std::atomic<int>> done(kTasks);
        std::mutex mutex;
        std::multiset<int> slots;
        pool.Run(participants, [&](int slot) {
            {
                const std::lock_guard lock(mutex);
                slots.insert(slot);
            }
            for (int t; (t = next.fetch_add(1)) < kTasks;)
                done[t].fetch_add(1);
        });
        for (int t = 0; t < kTasks; ++t)
            EXPECT_EQ(done[t].load(), 1) << participants << " slots, task " << t;
        EXPECT_EQ(slots.count(0), 1u) << "the caller takes part";
        for (const int slot : slots) {
            EXPECT_EQ(slots.count(slot), 1u) << slot;
            EXPECT_LT(slot, std::min(participants, pool.Workers() + 1));
        }
    }
}

// A call finishes on its own thread while every worker is held by background work, and the
// background work still runs afterwards.
TEST(WorkerPoolTest, CallsDoNotWaitForBackgroundWork)
{
    WorkerPool pool(2);
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<int> started{0}, finished{0};
    for (int k = 0; k < 4; ++k)
        pool.Post([&started, &finished, released] {
            started.fetch_add(1);
            released.wait();
            finished.fetch_add(1);
        });
    while (started.load() < 2)
        std::this_thread::yield();
    std::atomic<int> next{0};
    int total = 0;
    pool.Run(3, [&](int) {
        for (int t; (t = next.fetch_add(1)) < 100;)
            ++total; // only the caller runs: both workers are held
    });
    EXPECT_EQ(total, 100);
    release.set_value();
    for (int wait = 0; finished.load() < 4 && wait < 2000; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(finished.load(), 4);
}

// An exception thrown in any copy of a body, the caller's or a helper's, reaches the caller only
// after every helper has left the body: their work refers to the caller's frame, which the
// exception unwinds. The pool serves later calls as before.
TEST(WorkerPoolTest, ExceptionInABodyReachesTheCallerWithEveryHelperJoined)
{
    WorkerPool pool(3);
    for (const int thrower : {0, 1, 2}) {
        std::atomic<int> inside{0}, started{0};
        std::atomic<bool> thrown{false};
        bool caught = false;
        try {
            std::vector<int> work(1000, 1); // the helpers read the caller's own data to the end
            pool.Run(4, [&](int slot) {
                inside.fetch_add(1);
                started.fetch_add(1);
                // Every copy waits until all four run, so that helpers are inside when one throws.
                for (int wait = 0; started.load() < 4 && wait < 2000; ++wait)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (slot == thrower) {
                    thrown = true;
                    inside.fetch_sub(1);
                    throw std::runtime_error("slot " + std::to_string(slot));
                }
                while (!thrown.load())
                    std::this_thread::yield();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                long sum = 0;
                for (const int value : work)
                    sum += value;
                EXPECT_EQ(sum, 1000);
                inside.fetch_sub(1);
            });
        } catch (const std::runtime_error &error) {
            caught = true;
            EXPECT_EQ(std::string(error.what()), "slot " + std::to_string(thrower));
            EXPECT_EQ(inside.load(), 0) << "a helper is still running, thrower " << thrower;
        }
        EXPECT_TRUE(caught) << "thrower " << thrower;
        EXPECT_EQ(inside.load(), 0);
    }
    std::atomic<int> next{0}, done{0};
    pool.Run(4, [&](int) {
        for (int t; (t = next.fetch_add(1)) < 100;)
            done.fetch_add(1);
    });
    EXPECT_EQ(done.load(), 100);
}

// Work shared out behind the calls does every task once, from any thread and with any number
// of threads, on a worker (as frames laid ahead are) as well as on the caller.
TEST(WorkerPoolTest, WorkBehindTheCallsDoesEveryTaskOnce)
{
    WorkerPool pool(3);
    for (const bool onWorker : {false, true}) {
        for (const int threads : {0, 1, 2, 9}) {
            constexpr int kTasks = 300;
            std::vector<std::atomic<int>> done(kTasks);
            const auto work = [&] {
                pool.ForEachBehind(threads)(kTasks, [&](int t) { done[t].fetch_add(1); });
            };
            if (onWorker) {
                std::promise<void> finished;
                pool.Post([&] {
                    work();
                    finished.set_value();
                });
                ASSERT_EQ(finished.get_future().wait_for(std::chrono::seconds(20)),
                          std::future_status::ready);
            } else {
                work();
            }
            for (int t = 0; t < kTasks; ++t)
                ASSERT_EQ(done[t].load(), 1)
                    << "threads " << threads << ", on a worker " << onWorker << ", task " << t;
        }
    }
}

// A worker helping with work behind the calls leaves it for a call between two tasks, so the call
// has its help long before that work is done; the work still does every task once.
TEST(WorkerPoolTest, WorkBehindTheCallsGivesWorkersUpToACall)
{
    WorkerPool pool(2);
    constexpr int kTasks = 4000;
    std::vector<std::atomic<int>> done(kTasks);
    std::atomic<bool> helped{false}, finished{false}, helperIn{false};
    std::atomic<int> taken{0};
    std::promise<void> over;
    pool.Post([&] {
        const std::thread::id owner = std::this_thread::get_id();
        pool.ForEachBehind(0)(kTasks, [&](int t) {
            done[t].fetch_add(1);
            taken.fetch_add(1);
            if (std::this_thread::get_id() != owner)
                helperIn = true;
            if (!helped.load())
                std::this_thread::sleep_for(std::chrono::microseconds(250));
        });
        finished = true;
        over.set_value();
    });
    // The other worker is in the work before the call comes.
    while (!helperIn.load() && !finished.load())
        std::this_thread::yield();
    bool helpedFirst = false;
    pool.Run(3, [&](int slot) {
        if (slot > 0) {
            helpedFirst = taken.load() < kTasks;
            helped = true;
            return;
        }
        while (!helped.load() && !finished.load())
            std::this_thread::yield();
    });
    ASSERT_EQ(over.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(helperIn.load());
    EXPECT_TRUE(helpedFirst) << "no worker left the work behind for the call";
    for (int t = 0; t < kTasks; ++t)
        ASSERT_EQ(done[t].load(), 1) << t;
}

TEST(WorkerPoolTest, PoolWithoutWorkersRunsEverythingOnTheCaller)
{
    WorkerPool pool(0);
    const auto caller = std::this_thread::get_id();
    std::thread::id ran;
    pool.Post([&] { ran = std::this_thread::get_id(); });
    EXPECT_EQ(ran, caller);
    int slotsSeen = 0;
    pool.Run(8, [&](int slot) {
        EXPECT_EQ(slot, 0);
        ++slotsSeen;
    });
    EXPECT_EQ(slotsSeen, 1);
}

} // namespace

namespace {

// The CPUs a cgroup quota grants, rounded up; "max" and damaged lines set no limit.
TEST(CpuCountTest, QuotaLines)
{
    const struct
    {
        const char *line;
        int cpus;
    } cases[] = {{"max 100000\n", 0}, {"150000 100000\n", 2}, {"100000 100000", 1},
                 {"50000 100000", 1}, {"400000 100000", 4},   {"", 0},
                 {"garbage", 0},      {"-1 100000", 0}};
    for (const auto &c : cases)
        EXPECT_EQ(engine::CpusOfQuota(c.line), c.cpus) << c.line;
}

// A process limited to some CPUs (taskset, a container's cpuset) counts only those: the mask is
// the calling thread's, so a thread of the test narrows its own.
TEST(CpuCountTest, FollowsTheAffinityMask)
{
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    std::vector<int> allowed;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &all))
            allowed.push_back(cpu);
    ASSERT_FALSE(allowed.empty());
    const auto countWith = [](const std::vector<int> &cpus) {
        int counted = -1;
        std::thread probe([&] {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (const int cpu : cpus)
                CPU_SET(cpu, &set);
            if (sched_setaffinity(0, sizeof set, &set) == 0)
                counted = engine::UsableCpus();
        });
        probe.join();
        return counted;
    };
    EXPECT_EQ(countWith({allowed[0]}), 1);
    if (allowed.size() >= 2)
        EXPECT_EQ(countWith({allowed[0], allowed[1]}), std::min(2, engine::UsableCpus()));
}

} // namespace
