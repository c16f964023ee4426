// The media player stand-in's loudness at the daemon's volumes.
#include "sim/services/volume_curve.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

TEST(VolumeCurve, GainAtTheDaemonsVolumesAndBeyond)
{
    // The extreme values show that clamping happens before any arithmetic. At 90 the ratio is 88 /
    // (51 * 120) = 0.01438, which gives -29.48 dB and a factor of 0.03359.
    const struct {
        long long volume;
        double gain_db;
        double factor;
    } cases[] = {
        {LLONG_MIN, -48.83, 0.003616},
        {-1, -48.83, 0.003616},
        {0, -48.83, 0.003616},
        {10, -48.83, 0.003616},
        {11, -48.83, 0.003616},
        {12, -48.07, 0.00395},
        {17, -45.07, 0.005577},
        {90, -29.48, 0.03359},
        {100, -28.12, 0.03925},
        {109, -26.92, 0.04508},
        {150, -21.05, 0.08864},
        {195, -9.57, 0.3323},
        {196, -9.05, 0.3526},
        {205, -1.58, 0.8332},
        {206, 0.0, 1.0},
        {207, 0.0, 1.0},
        {1000, 0.0, 1.0},
        {LLONG_MAX, 0.0, 1.0},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(sim::volume_gain_db(c.volume), c.gain_db, 0.005) << "volume " << c.volume;
        // The tolerance is relative because the factors run from 0.0036 to 1.
        EXPECT_NEAR(sim::volume_factor(c.volume), c.factor, c.factor * 1e-3) << "volume " << c.volume;
    }
}

// The daemon's steps, with its integer division that truncates towards zero.
long long louder(long long volume)
{
    // From 90 this adds 110 / 6 + 1 = 19 and gives 109; at 206 it adds -1 + 1 and stays.
    return volume + (200 - volume) / 6 + 1;
}

long long quieter(long long volume)
{
    // From 90 this takes off 15 - 1 = 14 and gives 76; at 11 it takes off nothing.
    return volume - (volume / 6 - 1);
}

TEST(VolumeCurve, EveryStepTheDaemonCanMakeIsAtLeastHalfADecibel)
{
    for (long long volume = 11; volume <= 206; ++volume) {
        // At the ends a step changes nothing, and its difference of zero would fail the check.
        if (louder(volume) != volume) {
            EXPECT_GE(sim::volume_gain_db(louder(volume)) - sim::volume_gain_db(volume), 0.5)
                << volume << " up to " << louder(volume);
        }
        if (quieter(volume) != volume) {
            EXPECT_GE(sim::volume_gain_db(volume) - sim::volume_gain_db(quieter(volume)), 0.5)
                << volume << " down to " << quieter(volume);
        }
    }
}

}  // namespace
