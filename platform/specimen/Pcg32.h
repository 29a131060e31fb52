// A small fixed pseudo-random generator (PCG-XSH-RR 32), so that a seed gives the same specimen on
// every platform and library version (the standard distributions are not specified bit for bit).
#pragma once

#include <cstdint>

namespace sampleseries {

class Pcg32
{
public:
    explicit Pcg32(std::uint64_t seed, std::uint64_t stream = 0x5851f42d4c957f2dULL)
        : m_increment((stream << 1) | 1u)
    {
        next();
        m_state += seed;
        next();
    }

    std::uint32_t next()
    {
        const std::uint64_t old = m_state;
        m_state = old * 6364136223846793005ULL + m_increment;
        const auto xorshifted = std::uint32_t(((old >> 18u) ^ old) >> 27u);
        const auto rot = std::uint32_t(old >> 59u);
        return (xorshifted >> rot) | (xorshifted << ((32u - rot) & 31u));
    }

    // Uniform in [0, 1).
    double unit() { return next() * (1.0 / 4294967296.0); }
    double uniform(double lo, double hi) { return lo + (hi - lo) * unit(); }
    // Uniform in 0 .. n-1, n >= 1.
    std::uint32_t below(std::uint32_t n) { return std::uint32_t((std::uint64_t(next()) * n) >> 32); }

private:
    std::uint64_t m_state = 0;
    std::uint64_t m_increment;
};

} // namespace sampleseries
