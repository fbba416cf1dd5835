// Placeholders for the version poller, the traffic meter and start at logon,
// which arrive in their own files.
#include "app/app.h"

namespace kestrelon::app {

void App::startPoller() {}
void App::stopPoller() {}
void App::pollOnce(const std::stop_token&) {}
void App::reloadConfig(std::int64_t, const std::stop_token&) {}
void App::startTraffic() {}
void App::stopTraffic() {}
void App::emitTraffic() {}
void App::pollTraffic(net::HttpClient&, const std::stop_source&) {}
bool App::applyTrafficSample(const std::stop_source&, std::int64_t, std::int64_t,
                             std::chrono::steady_clock::time_point) {
  return false;
}
TrafficInfo App::Traffic() { return {}; }
store::Settings App::SetAutoStart(bool) { return GetSettings(); }

}  // namespace kestrelon::app
