// SPDX-License-Identifier: MIT
// Fuzzes the framing of device bytes into lines. Whatever arrives, every
// byte but CR and LF comes out once, in order, in lines of 1 to 512 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "framing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  RxLine line;
  std::string delivered;
  std::string expected;
  for (std::size_t i = 0; i < size; ++i) {
    const char byte = static_cast<char>(data[i]);
    if (byte != '\r' && byte != '\n') {
      expected.push_back(byte);
    }
    AcceptRxByte(line, byte, [&](std::string_view text) {
      if (text.empty() || text.size() > MaxLineLength ||
          text.find_first_of("\r\n") != std::string_view::npos) {
        std::abort();
      }
      delivered.append(text);
    });
  }
  // What is still held is the unfinished line; nothing else may be missing.
  if (line.Count > MaxLineLength || delivered + std::string(line.Bytes.data(), line.Count) != expected) {
    std::abort();
  }
  return 0;
}
