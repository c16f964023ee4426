// How loud the media player stand-in plays at the daemon's volume.
//
// The daemon's volume runs from 11 to 206. Its steps (keys and spoken
// requests) move it by about a sixth of the way towards the end it heads
// for, so near either end they shrink to one unit, while in the middle they
// span tens of units. The gain is therefore steepest near both ends:
//
//   gain in dB = 16 * log10((v - 2) / (51 * (210 - v))), v clamped to 11..206
//
// which is full scale (0 dB) at 206, -29.5 dB at the start value 90 and
// -48.8 dB at 11, and changes by at least 0.5 dB with every step the daemon
// can make, so that each one is audible.
#pragma once

namespace sim {

double volume_gain_db(long long volume);

// The gain as a factor for the samples.
double volume_factor(long long volume);

}  // namespace sim
