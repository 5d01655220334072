#pragma once

#include <string_view>

#include "settings.hpp"

// Hands one line to the consumer: waits while the lock file is present,
// rewrites the data file with the line and an LF, then puts the lock file in
// place. A stop during the wait ends it with nothing written, so a line the
// consumer has not taken stays intact.
void DeliverLine(std::string_view line, const Settings& settings);

// Removes what the hand-off prepared beside the lock file; at the stop.
void FinishDelivery();

class DeliveryGuard {
 public:
  DeliveryGuard() = default;
  ~DeliveryGuard() { FinishDelivery(); }
  DeliveryGuard(const DeliveryGuard&) = delete;
  DeliveryGuard& operator=(const DeliveryGuard&) = delete;
};
