// How the stand-in engine behaves: read from the "fake_engine" member of its
// configuration, then overridden by FAKE_ENGINE_* environment variables, so a
// test can steer it either through the panel's configuration or directly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fake_engine {

struct Knobs {
  int64_t up_bps = 0;             // growth of "uploadTotal", bytes per second
  int64_t down_bps = 0;           // growth of "downloadTotal"
  int64_t up_start = 0;           // "uploadTotal" at start
  int64_t up_seconds = 0;         // the upload grows for this long only (0: for ever), as a stream that ends
  int64_t down_start = 0;         // "downloadTotal" at start
  int64_t connections = 0;        // entries listed in the answer
  double exit_after_seconds = 0;  // > 0: end by itself after this long
  int exit_code = 1;              // code for exit_after_seconds and fail_at_start
  bool ignore_sigterm = false;
  bool fail_at_start = false;
  std::string fail_message;       // the FATAL line of fail_at_start; empty: a default
  bool no_controller = false;     // serve no control interface at all
  // Set: exit_after_seconds applies to one start only. The first engine
  // that finds no file at this path creates it and ends as configured; later
  // ones run on, so a test sees one crash and then a recovery.
  std::string exit_once_marker;
  // The traffic stream (GET /traffic): "" serves it as the real engine
  // does, "404" answers it as an engine without it, "silent" opens it and
  // never writes a line.
  std::string traffic_stream;
  int64_t stream_break_after = 0;  // > 0: a stream is cut after this many lines
  int64_t stream_breaks = 0;       // how many streams are cut; 0: every one
};

// Largest number of listed connections; beyond it the answer would only
// measure the machine's memory.
inline constexpr int64_t kMaxConnections = 200000;

// Whether this start is the one that ends by itself after
// exit_after_seconds: always, unless exit_once_marker names a file that
// already exists; the marker is created on the way.
bool TimedExitThisStart(const Knobs& knobs);

// Reads the knobs from `config` (the whole configuration) and then from the
// environment. Values of the wrong type are skipped with a line in `warnings`.
Knobs ReadKnobs(const nlohmann::json& config, std::vector<std::string>& warnings);

// The control interface as the configuration sets it up.
struct Controller {
  bool enabled = false;   // "experimental.clash_api.external_controller" present
  std::string host;       // without brackets; empty means every address
  int port = 0;
  std::string secret;     // "experimental.clash_api.secret"; empty: no check
  std::string error;      // set when the address cannot be used
};

Controller ReadController(const nlohmann::json& config);

// What the engine learns at start from its configuration file.
struct Setup {
  Knobs knobs;
  Controller controller;
  std::vector<std::string> log;   // lines for the engine's log, in order
  std::optional<int> exit_code;   // set: the engine ends at once with this code
};

// Reads the configuration at `file` (`shown` in messages) as the engine does:
// an unreadable file or one that is not a JSON object is fatal, and so is
// "fail_at_start".
Setup ReadSetup(const std::filesystem::path& file, const std::string& shown);

}  // namespace fake_engine
