#include "transfer.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "delivery.hpp"
#include "line_assembly.hpp"
#include "output.hpp"
#include "stop_signal.hpp"
#include "waiting.hpp"

namespace {

constexpr long ReopenIntervalMs = 500;

long NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000 + now.tv_nsec / 1'000'000;
}

// A key the device has not taken yet; no later key goes before it.
struct PendingKey {
  char Key = 0;
  bool Held = false;
};

struct Link {
  SerialLine& Device;
  const Settings& Config;
  RxLine Line;
  PendingKey Key;
  long NextReopenMs = 0;
};

void LoseDevice(Link& link, const char* reason) {
  SayLine({"Device ", link.Device.Path(), " lost (", reason, "), reopening"});
  link.Device.Close();
  link.Line.Count = 0;  // its bytes came from a dead link
  link.Key.Held = false;
  link.NextReopenMs = NowMs() + ReopenIntervalMs;
}

void TryReopen(Link& link) {
  const long now = NowMs();
  if (now < link.NextReopenMs) {
    return;
  }
  link.NextReopenMs = now + ReopenIntervalMs;
  if (link.Device.Open() == 0) {
    SayLine({"Device ", link.Device.Path(), " reopened"});
  }
}

// Returns true when a byte came in.
bool DeviceStep(Link& link) {
  char byte = 0;
  const ssize_t count = read(link.Device.Descriptor(), &byte, 1);
  if (count > 0) {
    AcceptRxByte(link.Line, byte, [&link](std::string_view line) {
      SayLine({"Rx: '", line, "'"});
      DeliverLine(line, link.Config);
    });
    if (byte == StopKey && link.Config.StopOnDeviceQ) {
      RequestStop();
    }
    return true;
  }
  if (count == 0) {
    LoseDevice(link, "hang-up");
  } else if (errno == EIO || errno == ENXIO || errno == ENODEV) {
    LoseDevice(link, std::strerror(errno));
  }
  return false;
}

// A key meeting a full output buffer waits for its turn instead of being lost.
void ForwardKey(Link& link) {
  if (!link.Device.IsOpen()) {
    link.Key.Held = false;  // nowhere to go while the device is away
    return;
  }
  const ssize_t written = write(link.Device.Descriptor(), &link.Key.Key, 1);
  link.Key.Held = written < 0 && errno == EAGAIN;
}

void KeyStep(Link& link) {
  if (link.Key.Held) {
    ForwardKey(link);
    return;
  }
  if (!ReadKey(link.Key.Key)) {
    return;
  }
  ForwardKey(link);
  if (link.Key.Key == StopKey) {
    link.Key.Held = false;  // one try, then the stop
    RequestStop();
  }
}

}  // namespace

void TransferLoop(SerialLine& device, const Settings& settings) {
  Link link{device, settings, {}, {}, 0};
  while (!StopRequested()) {
    if (!link.Device.IsOpen()) {
      TryReopen(link);
      Pause();
    } else if (!DeviceStep(link)) {
      Pause();  // only when idle: a paused pass per byte drains slower than 115200 baud
    }
    if (!StopRequested()) {
      KeyStep(link);
    }
  }
}
