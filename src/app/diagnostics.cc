#include "app/diagnostics.h"

#include <algorithm>
#include <cctype>

namespace kestrelon::app {
namespace {

bool AddressChar(char c, bool v6) {
  if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') return true;
  return v6 && (std::isxdigit(static_cast<unsigned char>(c)) || c == ':');
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

void ReplaceAll(std::string& text, const std::string& what, const std::string& with) {
  if (what.empty()) return;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// An IPv4 address may be followed by a port (":443"), an IPv6 one stands in
// brackets or alone; either way the characters around it are not part of a
// longer address.
void ReplaceAddress(std::string& text, const std::string& address) {
  if (address.empty()) return;
  bool v6 = address.find(':') != std::string::npos;
  std::string want = v6 ? Lower(address) : address;
  std::string hay = v6 ? Lower(text) : text;
  const std::string with = "<ip>";
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = hay.find(want); at != std::string::npos; at = hay.find(want, at + 1)) {
    std::size_t end = at + want.size();
    bool before = at > 0 && AddressChar(hay[at - 1], v6);
    // A dot after an IPv4 address ends a sentence unless a digit follows.
    bool after = end < hay.size() && AddressChar(hay[end], v6) &&
                 !(!v6 && hay[end] == '.' && (end + 1 >= hay.size() || !std::isdigit(static_cast<unsigned char>(hay[end + 1]))));
    if (before || after || at < from) continue;
    out.append(text, from, at - from);
    out += with;
    from = end;
  }
  if (from == 0 && out.empty()) return;
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

}  // namespace

std::string redactReport(std::string text, const Sensitive& s) {
  ReplaceAll(text, s.secret, "<secret>");
  ReplaceAll(text, s.deviceID, "<device>");
  if (!s.code.empty()) {
    // A code of 4 characters or fewer would be given away whole.
    std::string tail = s.code.size() > 4 ? s.code.substr(s.code.size() - 4) : "";
    ReplaceAll(text, s.code, "<code>" + tail);
  }
  // Longer addresses first, so a shorter one inside them cannot split them.
  std::vector<std::string> addresses = s.addresses;
  std::sort(addresses.begin(), addresses.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& a : addresses) ReplaceAddress(text, a);
  return text;
}

std::string lastLines(const std::string& text, std::size_t lines) {
  if (lines == 0) return "";
  std::size_t end = text.size();
  if (end > 0 && text[end - 1] == '\n') --end;
  std::size_t at = end;
  while (at > 0) {
    std::size_t nl = text.rfind('\n', at - 1);
    if (nl == std::string::npos) return text;
    if (--lines == 0) return text.substr(nl + 1);
    at = nl;
  }
  return text;
}

}  // namespace kestrelon::app
