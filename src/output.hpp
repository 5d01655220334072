// SPDX-License-Identifier: MIT
#pragma once

// Everything the program prints goes through here, to standard output, and
// waits there while its reader takes nothing. It knows nothing of the port
// or the hand-off.

#include <initializer_list>
#include <string_view>

// How much a message matters. Where standard output is the journal, each
// line carries its priority (sd-daemon's "<N>" prefix) so that errors show
// with `journalctl -p warning`; anywhere else nothing is added.
enum class Severity {
  Info,     // the echo, the path lines: no prefix
  Notice,   // <5>: a device back
  Warning,  // <4>: a device lost, a setting replaced by its default
  Error,    // <3>: an error or a refusal
};

// Prints one message to standard output at once. The pieces may hold any
// bytes, zero bytes included; nothing in them is read as a format. Output
// whose reader has gone stops the program as SIGPIPE would. False when the
// message could not be written whole.
bool Say(std::initializer_list<std::string_view> pieces, Severity severity = Severity::Info);

// As Say, ended by the line-end rule beside the texts in messages.hpp.
bool SayLine(std::initializer_list<std::string_view> pieces, Severity severity = Severity::Info);
