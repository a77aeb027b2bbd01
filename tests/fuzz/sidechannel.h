// The back end's side of the side channel (descriptor 4) for the fuzz
// targets: a thread that answers each request at once, SNMP GETs from the
// fuzzer's input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

// How one SNMP GET is answered. kind bits 0-1: 0 the object asked for, 1
// another object first and then it, 2 an error status, 3 the object without
// a value; bit 2 puts a leading dot on the OID.
struct SnmpAnswer {
  unsigned kind;
  std::string value;
};

// (KIND LENGTH VALUE)... from n bytes; a short last value takes what is left.
std::vector<SnmpAnswer> ParseSnmpAnswers(const uint8_t *p, size_t n);

// Puts a socket on descriptor 4 (reserved with ReserveFd) and answers on its
// other end: GET_BIDI with "bidirectional", SNMP GETs from `answers` in
// turn, everything else (and SNMP GETs once the answers are used up) with
// "not implemented", so that no wait of the code under test runs into its
// time-out. The destructor closes the channel and puts /dev/null back.
class SideChannelPeer {
public:
  explicit SideChannelPeer(std::vector<SnmpAnswer> answers);
  ~SideChannelPeer();
  SideChannelPeer(const SideChannelPeer &) = delete;
  SideChannelPeer &operator=(const SideChannelPeer &) = delete;

private:
  void serve();
  std::vector<SnmpAnswer> answers_;
  int fd_ = -1;
  std::thread thread_;
};
