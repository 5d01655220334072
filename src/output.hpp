#pragma once

#include <initializer_list>
#include <string_view>

// Writes the whole of `data`, waiting while the descriptor cannot take more.
// Gives up only on a hard error, or when a stop signal interrupts the wait.
bool WriteFully(int fd, std::string_view data);

// Prints one message to standard output at once. The pieces may hold any
// bytes, zero bytes included; nothing in them is read as a format.
void Say(std::initializer_list<std::string_view> pieces);
