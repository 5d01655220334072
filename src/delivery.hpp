#pragma once

#include <string_view>

#include "settings.hpp"

// Hands one line to the consumer: waits while the lock file is present,
// rewrites the data file with the line and an LF, then writes the lock file.
// A stop key read into `last_byte` or a stop signal during the wait ends it
// with nothing written, so a line the consumer has not taken stays intact.
void DeliverLine(std::string_view line, const Settings& settings, char& last_byte);
