// The traffic meter's arithmetic on its counters, apart from the loop, the
// lock and the clock, so that the rates can be checked against a clock the
// caller controls. App::applyTrafficSample runs it under the App lock.
#pragma once

#include <chrono>
#include <cstdint>

#include "app/app.h"
#include "app/status_info.h"

namespace kestrelon::app {

// Folds one good answer of the engine (its totals `up` and `down`, received
// at `now`, from the engine process `engine`, 0 when unknown) into `t`:
// another process, or totals that went down, mean the engine started afresh,
// and the old process's counts are kept; a rate needs a base more than 0.2 s
// old and is truncated toward zero. Sums saturate at the 64-bit limits.
void foldTrafficSample(trafficState& t, std::int64_t up, std::int64_t down, std::chrono::steady_clock::time_point now,
                       std::int64_t engine = 0);

// The engine writes line j of its traffic stream at the earliest j seconds
// after it was asked for it at `opened`. The first line written no earlier
// than `answered`, when a connections answer had arrived, is the line by
// which that answer's totals are reached.
std::int64_t trafficResyncLine(std::chrono::steady_clock::time_point opened,
                               std::chrono::steady_clock::time_point answered);

// Folds one line of the stream into `t`: the line is the rate, and once a
// re-sync's line has come the totals follow the lines. A total is never
// raised past what the engine had counted at the line, so a later re-sync
// can only move it on.
void foldTrafficLine(trafficState& t, std::int64_t up, std::int64_t down);

// Folds a re-sync (the connections answer's totals, from the engine process
// `engine`, reached by line `atLine` of the current stream) into `t`: the
// answer's totals are shown as they are, and lines after `atLine` add to
// them. Another process is a restart, as with a sample. A stream that shows
// more than the answer has lost its base, which the answer replaces.
void foldTrafficResync(trafficState& t, std::int64_t up, std::int64_t down, std::int64_t engine,
                       std::int64_t atLine);

// What the page sees of the counters.
TrafficInfo trafficSnapshot(const trafficState& t);

}  // namespace kestrelon::app
