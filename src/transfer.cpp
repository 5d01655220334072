// SPDX-License-Identifier: MIT
#include "transfer.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "clock.hpp"
#include "console.hpp"
#include "first_line.hpp"
#include "framing.hpp"
#include "handoff.hpp"
#include "job_control.hpp"
#include "messages.hpp"
#include "output.hpp"
#include "stop.hpp"
#include "wait.hpp"

namespace {

constexpr long ReopenIntervalMs = 500;

// Keys dropped because the queue was full: said once a spell, a spell
// lasting until the queue is empty again.
enum class KeyDrops { None, Unsaid, Said };

struct Link {
  SerialPort& Device;
  const Settings& Config;
  KeyQueue& Keys;
  Handoff& HandOff;
  RxLine Line;
  FirstLine First;
  long NextReopenMs = 0;
  bool Awaited = false;  // missing at start, never opened yet
  int AwaitedError = 0;  // the awaited device appeared unusable: the run fails
  KeyDrops Drops = KeyDrops::None;
};

void LoseDevice(Link& link, std::string_view reason) {
  SayLine({messages::DeviceBefore, link.Device.Path(), messages::LostBefore, reason, messages::LostAfter},
          Severity::Warning);
  link.Device.Close();
  link.Line.Count = 0;  // its bytes came from a dead link
  link.Keys.Clear();
  link.NextReopenMs = MonotonicMs() + ReopenIntervalMs;
}

// A device missing at start is opened as at start: only its absence is
// waited out, any other error ends the run.
void TryFirstOpen(Link& link) {
  const int error = link.Device.Open();
  if (error == 0) {
    link.First.Opened(MonotonicMs());
    link.Awaited = false;
    SayLine({messages::DeviceBefore, link.Device.Path(), messages::OpenedAfterWait}, Severity::Notice);
  } else if (!DeviceMissing(error)) {
    link.AwaitedError = error;
  }
}

void TryReopen(Link& link) {
  const long now = MonotonicMs();
  if (now < link.NextReopenMs) {
    return;
  }
  link.NextReopenMs = now + ReopenIntervalMs;
  if (link.Awaited) {
    TryFirstOpen(link);
  } else if (link.Device.Reopen() == 0) {
    link.First.Opened(MonotonicMs());
    SayLine({messages::DeviceBefore, link.Device.Path(), messages::Reopened}, Severity::Notice);
  }
}

// A pass that moved no byte: the guard is kept where the locks go between
// lines too, not only when the next line comes, at the hand-off's own pace;
// then the pause, and whatever a signal in it asked of job control.
void IdlePass(Link& link) {
  link.HandOff.GuardWhenDue();
  Pause();
  FollowJobControl();
}

// Returns true when a byte came in.
bool DeviceStep(Link& link) {
  char byte = 0;
  const ssize_t count = read(link.Device.Descriptor(), &byte, 1);
  if (count > 0) {
    if (!link.First.Judging() || !link.First.Drops(byte)) {
      AcceptRxByte(link.Line, byte, [&link](std::string_view line) {
        SayLine({messages::EchoBefore, line, messages::EchoAfter});
        link.HandOff.DeliverLine(line);
      });
    }
    // A dropped byte still counts here: the torn part is no line, but a 'q' in it is a 'q'.
    if (byte == StopKey && link.Config.StopOnDeviceQ) {
      ReportStop(StopReason::KeyQ);
    }
    return true;
  }
  if (count == 0) {
    LoseDevice(link, messages::HangUpReason);
  } else if (errno == EIO || errno == ENXIO || errno == ENODEV) {
    LoseDevice(link, std::strerror(errno));
  } else if (errno == EAGAIN && link.First.Judging()) {
    link.First.FoundEmpty(MonotonicMs());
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

// A key meeting a full output buffer waits its turn instead of being lost,
// unless the queue is full too: keys are still read then, so that a q
// stops, and the others are dropped.
void ForwardKey(Link& link, char key) {
  if (!link.Device.IsOpen()) {
    return;  // nowhere to go while the device is away
  }
  if (link.Keys.Empty() && link.Device.Write({&key, 1}) != 0) {
    return;  // taken, or lost to a failing device
  }
  if (link.Keys.Full()) {
    link.Drops = link.Drops == KeyDrops::None ? KeyDrops::Unsaid : link.Drops;
    return;
  }
  link.Keys.Push(key);
}

// Said in the loop, never where the key was dropped: that may be inside the
// wait of a message being written.
void SayDroppedKeys(Link& link) {
  if (link.Drops == KeyDrops::Unsaid) {
    link.Drops = KeyDrops::Said;
    SayLine({messages::DeviceBefore, link.Device.Path(), messages::KeysDropped}, Severity::Warning);
  } else if (link.Drops == KeyDrops::Said && link.Keys.Empty()) {
    link.Drops = KeyDrops::None;  // a later drop is a new spell, said again
  }
}

void TakeKey(Link& link, char key) {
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

void KeyStep(Link& link) {
  SendWaitingKeys(link);
  SayDroppedKeys(link);
  char key = 0;
  if (!StopRequested() && ReadKey(key)) {
    TakeKey(link, key);
  }
}

// Keys read while a message waits for room go where keys typed between two
// messages go.
class KeysToTheLink final : public KeyTaker {
 public:
  explicit KeysToTheLink(Link& link) : link_(link) {}
  void Take(char key) override { TakeKey(link_, key); }

 private:
  Link& link_;
};

}  // namespace

bool DeviceMissing(int open_error) {
  // ENODEV and ENXIO: a node there without its device yet, as for a few
  // milliseconds while an adapter comes or goes.
  return open_error == ENOENT || open_error == ENODEV || open_error == ENXIO;
}

int TransferLoop(SerialPort& device, KeyQueue& keys, Handoff& handoff, const Settings& settings) {
  Link link{device, settings, keys, handoff, {}, {}, 0, false, 0, KeyDrops::None};
  KeysToTheLink taker(link);
  const KeysDuringWaits keys_during_waits(taker);
  if (device.IsOpen()) {
    link.First.Opened(MonotonicMs());
  } else {
    link.Awaited = true;
    link.NextReopenMs = MonotonicMs() + ReopenIntervalMs;  // the start has just tried
  }
  while (!StopRequested() && link.AwaitedError == 0) {
    if (!link.Device.IsOpen()) {
      TryReopen(link);
      IdlePass(link);
    } else if (!DeviceStep(link)) {
      IdlePass(link);  // only when idle: a paused pass per byte drains slower than 115200 baud
    }
    if (!StopRequested()) {
      KeyStep(link);
    }
  }
  return link.AwaitedError;
}
