#pragma once

#include <unistd.h>

// The key that ends the program, typed or received from the device.
inline constexpr char StopKey = 'q';

// The one pause every wait takes between two looks.
inline void Pause() { usleep(5); }

// Reads at most one byte from a non-blocking descriptor; `into` is left as it
// was when nothing arrived.
inline bool ReadByte(int fd, char& into) { return read(fd, &into, 1) > 0; }
