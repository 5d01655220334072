// SPDX-License-Identifier: MIT
// The printed report: each section runs its measures and prints its table.
#pragma once

#include <string>
#include <vector>

namespace rxbench {

// Where the files go: tmpfs, then a disk.
struct Place {
  const char* Name;
  std::string Dir;
};

void ReportMachine(const std::vector<Place>& places);
void ReportDrainRates(const std::vector<Place>& places);
void ReportLatencies(const std::vector<Place>& places);
void ReportRewriteCosts(const std::vector<Place>& places);
void ReportProcessCosts(const Place& place);
void ReportSystemCalls(const Place& place);

}  // namespace rxbench
