// SPDX-License-Identifier: MIT
// The figures themselves, each from a run of its own in a directory of its own.
#pragma once

#include <cstddef>
#include <string>

namespace rxbench {

constexpr double LineRate = 11520.0;  // bytes/s of a 115200-baud 8N1 line

// The ceiling: a plain loop reading a raw pseudo-terminal one byte per
// read(). With `keyboard_too`, each byte is followed by a read of an idle
// second pseudo-terminal, as the program's loop must do: its own ceiling.
double OneBytePerReadCeiling(std::size_t total, bool keyboard_too = false);

// Bytes per second the program takes off the device and hands off.
double DrainRate(const std::string& dir, std::size_t line_length, std::size_t lines);

struct Latency {
  double Median, P99;
};

// From the last byte of a line written to its lock file seen, in microseconds.
Latency LineLatency(const std::string& dir, std::size_t line_length, std::size_t lines);

struct Idle {
  double CpuPercent, WakeUpsPerSecond;
};

Idle IdleCost(const std::string& dir);

long PeakResidentKiB(const std::string& dir);

unsigned long AllocationsFor(const std::string& dir, std::size_t lines);

// Cost of one rewrite of a small data file: truncating open, against writing
// in place and cutting to length.
struct Rewrite {
  double Truncating, InPlace;
};

Rewrite RewriteCost(const std::string& dir);

}  // namespace rxbench
