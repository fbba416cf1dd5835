// The support report that the settings sheet copies: versions, system,
// status, settings and the end of the engine's log, with everything that
// identifies the user or opens their tunnel replaced by placeholders.
#pragma once

#include <string>
#include <vector>

namespace kestrelon::app {

// What must not leave the machine in a report.
struct Sensitive {
  std::string secret;    // the engine's control secret
  std::string code;      // the match code: only its last 4 characters stay
  std::string deviceID;  // the device identity
  std::vector<std::string> addresses;  // the machine's IP addresses
};

// `text` with each occurrence of a sensitive value replaced. An address is
// replaced only where it stands whole, so 10.0.0.1 leaves 10.0.0.12 alone;
// IPv6 addresses are matched without regard to case.
std::string redactReport(std::string text, const Sensitive& s);

// The last `lines` lines of `text` (a final line break does not count as
// starting another line).
std::string lastLines(const std::string& text, std::size_t lines);

}  // namespace kestrelon::app
