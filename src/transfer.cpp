#include "transfer.hpp"

#include <unistd.h>

#include "delivery.hpp"
#include "output.hpp"
#include "polling.hpp"
#include "stop_signal.hpp"

namespace {

void ForwardKey(int device, char key) {
  // A key the device cannot take at this moment is lost, as on a real line.
  [[maybe_unused]] const ssize_t written = write(device, &key, 1);
}

}  // namespace

void TransferLoop(int device, const Settings& settings) {
  // Both directions store into this one cell, so the stop test sees the byte
  // read last from either side.
  char LastByte = 'D';
  RxLine rx_line;
  const auto complete_line = [&](std::string_view line) {
    Say({"Rx: '", line, "'\n\r"});
    DeliverLine(line, settings, LastByte);
  };
  while (LastByte != StopKey && !StopRequested()) {
    if (ReadByte(device, LastByte)) {
      AcceptRxByte(rx_line, LastByte, complete_line);
    } else {
      Pause();  // only when idle: a paused pass per byte drains slower than 115200 baud
    }
    if (ReadByte(STDIN_FILENO, LastByte)) {
      ForwardKey(device, LastByte);
    }
  }
}
