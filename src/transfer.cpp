// SPDX-License-Identifier: MIT
#include "transfer.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "console.hpp"
#include "framing.hpp"
#include "handoff.hpp"
#include "messages.hpp"
#include "output.hpp"
#include "stop.hpp"
#include "wait.hpp"

namespace {

constexpr long ReopenIntervalMs = 500;

struct Link {
  SerialPort& Device;
  const Settings& Config;
  KeyQueue& Keys;
  Handoff& HandOff;
  RxLine Line;
  long NextReopenMs = 0;
};

void LoseDevice(Link& link, std::string_view reason) {
  SayLine({messages::DeviceBefore, link.Device.Path(), messages::LostBefore, reason, messages::LostAfter},
          Severity::Warning);
  link.Device.Close();
  link.Line.Count = 0;  // its bytes came from a dead link
  link.Keys.Clear();
  link.NextReopenMs = MonotonicMs() + ReopenIntervalMs;
}

void TryReopen(Link& link) {
  const long now = MonotonicMs();
  if (now < link.NextReopenMs) {
    return;
  }
  link.NextReopenMs = now + ReopenIntervalMs;
  if (link.Device.Reopen() == 0) {
    SayLine({messages::DeviceBefore, link.Device.Path(), messages::Reopened}, Severity::Notice);
  }
}

// The guard is kept where the locks go between lines too, not only when the
// next line comes; only idle passes look, at the hand-off's own pace.
void GuardWhenDue(Link& link) { link.HandOff.GuardWhenDue(); }

// Returns true when a byte came in.
bool DeviceStep(Link& link) {
  char byte = 0;
  const ssize_t count = read(link.Device.Descriptor(), &byte, 1);
  if (count > 0) {
    AcceptRxByte(link.Line, byte, [&link](std::string_view line) {
      SayLine({messages::EchoBefore, line, messages::EchoAfter});
      link.HandOff.DeliverLine(line);
    });
    if (byte == StopKey && link.Config.StopOnDeviceQ) {
      ReportStop(StopReason::KeyQ);
    }
    return true;
  }
  if (count == 0) {
    LoseDevice(link, messages::HangUpReason);
  } else if (errno == EIO || errno == ENXIO || errno == ENODEV) {
    LoseDevice(link, std::strerror(errno));
  }
  return false;
}

// Sends what the device takes of the waiting keys.
void SendWaitingKeys(Link& link) {
  if (link.Keys.Empty()) {
    return;
  }
  const ssize_t taken = link.Device.Write(link.Keys.Oldest());
  if (taken > 0) {
    link.Keys.Drop(static_cast<std::size_t>(taken));
  } else if (taken < 0) {
    link.Keys.Clear();  // lost as a key written to a failing device is; the read side sees the loss
  }
}

// A key meeting a full output buffer waits its turn instead of being lost.
void ForwardKey(Link& link, char key) {
  if (!link.Device.IsOpen()) {
    return;  // nowhere to go while the device is away
  }
  if (link.Keys.Empty() && link.Device.Write({&key, 1}) != 0) {
    return;  // taken, or lost to a failing device
  }
  link.Keys.Push(key);
}

void KeyStep(Link& link) {
  SendWaitingKeys(link);
  char key = 0;
  if (link.Keys.Full() || !ReadKey(key)) {
    return;
  }
  if (key != StopKey) {
    ForwardKey(link, key);
    return;
  }
  // Sent only if it is next in line and taken at once: the stop waits for nothing.
  if (link.Keys.Empty() && link.Device.IsOpen()) {
    static_cast<void>(link.Device.Write({&key, 1}));
  }
  ReportStop(StopReason::KeyQ);
}

}  // namespace

void TransferLoop(SerialPort& device, KeyQueue& keys, Handoff& handoff, const Settings& settings) {
  Link link{device, settings, keys, handoff, {}, 0};
  while (!StopRequested()) {
    if (!link.Device.IsOpen()) {
      TryReopen(link);
      GuardWhenDue(link);
      Pause();
    } else if (!DeviceStep(link)) {
      GuardWhenDue(link);
      Pause();  // only when idle: a paused pass per byte drains slower than 115200 baud
    }
    if (!StopRequested()) {
      KeyStep(link);
    }
  }
}
