#include "store/settings.h"

#include "base/json_read.h"
#include "base/stored_json.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace kestrelon::store {

std::string settingsPath(const std::string& dir) { return platform::JoinPath(dir, "settings.json"); }

void decodeSettings(std::string_view text, Settings& settings) {
  auto value = json::Parse(text);
  if (!value) return;
  json::FieldReader r(*value);
  r.Bool("autoStart", settings.AutoStart);
  r.Bool("minimizeOnClose", settings.MinimizeOnClose);
  r.String("panelUrl", settings.PanelURL);
  r.Bool("autoRecover", settings.AutoRecover);
  r.Bool("autoConnect", settings.AutoConnect);
  r.Bool("notify", settings.Notify);
  r.Int64("streamHoldSeconds", settings.StreamHoldSeconds);
  // A bound below zero is no bound at all; it means what 0 means.
  if (settings.StreamHoldSeconds < 0) settings.StreamHoldSeconds = 0;
}

Settings loadSettings(const std::string& dir) {
  Settings s;
  auto text = platform::ReadFile(settingsPath(dir));
  if (text.ok()) decodeSettings(*text, s);
  return s;
}

std::string encodeSettings(const Settings& s) {
  json::StoredObjectWriter w;
  w.Bool("autoStart", s.AutoStart)
      .Bool("minimizeOnClose", s.MinimizeOnClose)
      .String("panelUrl", s.PanelURL)
      .Bool("autoRecover", s.AutoRecover)
      .Bool("autoConnect", s.AutoConnect)
      .Bool("notify", s.Notify);
  if (s.StreamHoldSeconds != kDefaultStreamHoldSeconds) w.Int64("streamHoldSeconds", s.StreamHoldSeconds);
  return w.Finish();
}

Status saveSettings(const std::string& dir, const Settings& settings) {
  if (Status s = platform::MakeDirs(dir); !s.ok()) return s;
  return platform::WriteFileAtomic(settingsPath(dir), encodeSettings(settings), 0600);
}

json::Value settingsToJson(const Settings& s) {
  return json::Value{{"autoStart", s.AutoStart},
                     {"minimizeOnClose", s.MinimizeOnClose},
                     {"panelUrl", s.PanelURL},
                     {"autoRecover", s.AutoRecover},
                     {"autoConnect", s.AutoConnect},
                     {"notify", s.Notify}};
}

}  // namespace kestrelon::store
