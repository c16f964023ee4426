/*
 * Turns a volume into decibels and then into an amplitude factor, clamping first so that the
 * logarithm's argument stays positive and the divisor above zero.
 */
#include "sim/services/volume_curve.h"

#include <algorithm>
#include <cmath>

namespace sim {
namespace {

constexpr long long k_lowest_volume = 11;
constexpr long long k_highest_volume = 206;

}  // namespace

double volume_gain_db(long long volume)
{
    const auto v = static_cast<double>(std::clamp(volume, k_lowest_volume, k_highest_volume));
    return 16.0 * std::log10((v - 2.0) / (51.0 * (210.0 - v)));
}

double volume_factor(long long volume)
{
    return std::pow(10.0, volume_gain_db(volume) / 20.0);
}

}  // namespace sim
