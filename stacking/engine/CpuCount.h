// How many CPUs this process may really use: the ones its affinity mask allows (taskset, a
// container's cpuset), fewer still when a cgroup quota (cpu.max) gives it less time than that.
// The machine's thread count (std::thread::hardware_concurrency) ignores both, and more
// workers than CPUs only add hand-overs and memory in flight.
#pragma once

#include <string_view>

namespace engine {

// At least 1.
int UsableCpus();

// The CPUs a cgroup v2 `cpu.max` line ("QUOTA PERIOD" or "max PERIOD") allows, rounded up;
// 0 when it sets no limit or cannot be read.
int CpusOfQuota(std::string_view cpuMax);

} // namespace engine
