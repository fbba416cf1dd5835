// settings.json: the user's settings. Read once at construction; every
// change rewrites the whole file from the record in memory.
#pragma once

#include <cstdint>
#include <string>

#include "base/json_read.h"
#include "base/status.h"

namespace kestrelon::store {

inline constexpr std::int64_t kDefaultStreamHoldSeconds = 4 * 3600;

struct Settings {
  bool AutoStart = false;
  bool MinimizeOnClose = false;
  std::string PanelURL;  // empty: the built-in panel address
  // Keep the connection up through engine crashes, dead tunnels, sleep and
  // bad configuration versions. A file from before the switch reads as on.
  bool AutoRecover = true;
  // Redeem the saved code at start, as a press of connect would.
  bool AutoConnect = false;
  // Desktop notifications when a connection ends or changes by itself.
  bool Notify = true;
  // While the user streams, a new configuration waits for a gap in the
  // stream, but no longer than this: an evening's stream. 0 applies new
  // configurations at once. Set in the file only; written there only when
  // it is not the default, so files stay as they were for everyone else.
  std::int64_t StreamHoldSeconds = kDefaultStreamHoldSeconds;

  bool operator==(const Settings&) const = default;
};

std::string settingsPath(const std::string& dir);

// Never fails: a missing, unreadable or corrupt file gives the defaults.
Settings loadSettings(const std::string& dir);
Status saveSettings(const std::string& dir, const Settings& settings);

// Lenient decoding over `settings`; exposed for tests and fuzzing.
void decodeSettings(std::string_view text, Settings& settings);
std::string encodeSettings(const Settings& settings);

// As the page receives it, keys in this order: {"autoStart",
// "minimizeOnClose", "panelUrl", "autoRecover", "autoConnect", "notify"}.
json::Value settingsToJson(const Settings& settings);

}  // namespace kestrelon::store
