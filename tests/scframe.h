// One message in the side channel's framing (libcups's cupsSideChannel*):
// command, status, a 16-bit data length, the data. Shared by the tests'
// fake back end and the fuzz harness's.
#pragma once

#include <string>

inline std::string SideChannelFrame(int command, int status, const std::string &data) {
  std::string m(4, '\0');
  m[0] = static_cast<char>(command);
  m[1] = static_cast<char>(status);
  m[2] = static_cast<char>(data.size() >> 8);
  m[3] = static_cast<char>(data.size() & 0xff);
  return m + data;
}
