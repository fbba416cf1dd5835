#include "fake-engine/traffic_answer.h"

#include <cstdio>
#include <limits>

namespace fake_engine {
namespace {

const char* const kHosts[] = {
    "live-push.example.com", "upload.example.net", "api.example.org",
    "cdn.example.com",       "chat.example.net",   "stats.example.org",
};
const char* const kProcesses[] = {
    "/usr/bin/obs", "/usr/lib/firefox/firefox", "/usr/bin/curl",
};

}  // namespace

TrafficAnswer::TrafficAnswer(int64_t connections, const std::string& start_time) {
  heads_.reserve(static_cast<size_t>(connections));
  tails_.reserve(static_cast<size_t>(connections));
  char buf[512];
  for (int64_t i = 0; i < connections; ++i) {
    const bool udp = i % 5 == 4;
    const char* host = kHosts[i % 6];
    const char* process = kProcesses[i % 3];
    int n = std::snprintf(
        buf, sizeof buf,
        "{\"id\":\"%08llx-5f3a-4c1e-9b7d-%012llx\",\"metadata\":{\"network\":\"%s\",\"type\":\"tun/tun-in\","
        "\"sourceIP\":\"172.19.0.1\",\"destinationIP\":\"203.0.113.%lld\",\"sourcePort\":\"%lld\","
        "\"destinationPort\":\"%s\",\"host\":\"%s\",\"dnsMode\":\"normal\",\"processPath\":\"%s\"},"
        "\"upload\":",
        static_cast<unsigned long long>(0x6b657374 + i), static_cast<unsigned long long>(i),
        udp ? "udp" : "tcp", static_cast<long long>(1 + i % 254), static_cast<long long>(40000 + i % 20000),
        udp ? "443" : "1935", host, process);
    heads_.emplace_back(buf, static_cast<size_t>(n));
    n = std::snprintf(buf, sizeof buf,
                      ",\"start\":\"%s\",\"chains\":[\"direct\"],\"rule\":\"final\",\"rulePayload\":\"\"}",
                      start_time.c_str());
    tails_.emplace_back(buf, static_cast<size_t>(n));
    fixed_size_ += heads_.back().size() + tails_.back().size() + 16;
  }
}

std::string TrafficAnswer::Body(int64_t upload_total, int64_t download_total) const {
  const int64_t share = static_cast<int64_t>(heads_.size()) + 1;
  const std::string up = std::to_string(upload_total / share);
  const std::string down = std::to_string(download_total / share);
  std::string out;
  out.reserve(fixed_size_ + heads_.size() * (up.size() + down.size()) + 128);
  // The real engine writes its answer from a map, keys in sorted order: the
  // totals come after the connections list, so a reader must get past the
  // whole list to reach them.
  out += "{\"connections\":[";
  for (size_t i = 0; i < heads_.size(); ++i) {
    if (i) out += ',';
    out += heads_[i];
    out += up;
    out += ",\"download\":";
    out += down;
    out += tails_[i];
  }
  out += "],\"downloadTotal\":";
  out += std::to_string(download_total);
  out += ",\"memory\":25165824,\"uploadTotal\":";
  out += std::to_string(upload_total);
  out += '}';
  return out;
}

int64_t TotalAfter(int64_t start, int64_t bps, int64_t elapsed_ns) {
  if (elapsed_ns < 0) elapsed_ns = 0;
  const int64_t secs = elapsed_ns / 1000000000;
  const int64_t rest_ns = elapsed_ns % 1000000000;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Whole seconds and the remainder separately keep the product exact for
  // any sane rate, and the checks keep an absurd one from wrapping.
  if (bps != 0 && secs > kMax / bps) return kMax;
  int64_t grown = bps * secs;
  const long double part = static_cast<long double>(bps) * static_cast<long double>(rest_ns) / 1e9L;
  if (static_cast<long double>(kMax - grown) <= part) return kMax;
  grown += static_cast<int64_t>(part);
  if (grown > kMax - start) return kMax;
  return start + grown;
}

}  // namespace fake_engine
