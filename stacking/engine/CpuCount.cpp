#include "CpuCount.h"

#include <QFile>
#include <QList>

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

namespace engine {

namespace {

// CPUs in the calling thread's affinity mask; 0 when the mask cannot be read.
int affinityCpus()
{
    // The mask may be larger than the fixed cpu_set_t on machines with very many CPUs.
    for (int cpus = CPU_SETSIZE; cpus <= 1 << 16; cpus *= 2) {
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        std::vector<unsigned char> storage(size);
        auto *set = reinterpret_cast<cpu_set_t *>(storage.data());
        if (sched_getaffinity(0, size, set) == 0)
            return CPU_COUNT_S(size, set);
        if (errno != EINVAL)
            return 0;
    }
    return 0;
}

// The quota of the process's own cgroup (v2), found through /proc/self/cgroup.
int quotaCpus()
{
    QFile self(QStringLiteral("/proc/self/cgroup"));
    if (!self.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : self.readAll().split('\n')) {
        if (!line.startsWith("0::"))
            continue;
        QFile cpuMax(QStringLiteral("/sys/fs/cgroup") + QString::fromLocal8Bit(line.mid(3)) +
                     QStringLiteral("/cpu.max"));
        if (!cpuMax.open(QIODevice::ReadOnly))
            return 0;
        return CpusOfQuota(cpuMax.readAll().toStdString());
    }
    return 0;
}

} // namespace

int CpusOfQuota(std::string_view cpuMax)
{
    const QList<QByteArray> fields = QByteArray(cpuMax.data(), qsizetype(cpuMax.size())).trimmed().split(' ');
    if (fields.size() != 2)
        return 0;
    bool quotaOk = false, periodOk = false;
    const double quota = fields[0].toDouble(&quotaOk);
    const double period = fields[1].toDouble(&periodOk);
    if (!quotaOk || !periodOk || quota <= 0 || period <= 0)
        return 0; // "max": no limit
    return std::max(1, int(std::ceil(quota / period)));
}

int UsableCpus()
{
    int cpus = affinityCpus();
    if (cpus <= 0)
        cpus = int(std::thread::hardware_concurrency());
    if (const int quota = quotaCpus(); quota > 0)
        cpus = cpus > 0 ? std::min(cpus, quota) : quota;
    return std::max(1, cpus);
}

} // namespace engine
