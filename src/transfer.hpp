// SPDX-License-Identifier: MIT
#pragma once

#include "line_control.hpp"
#include "settings.hpp"

// Moves bytes between the device and the console until a stop is decided.
// A device that goes away is opened again by name until it is back.
void TransferLoop(SerialLine& device, const Settings& settings);
