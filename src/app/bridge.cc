#include "app/bridge.h"

#include <exception>
#include <functional>
#include <map>

#include "store/settings.h"

namespace kestrelon::app {
namespace {

using Args = json::Value;
using Op = std::function<Result<json::Value>(App&, const Args&)>;

Status BadArgs(std::string_view op, std::string_view want) {
  return Status::Error(std::string(op) + ": expected " + std::string(want));
}

Op NoArgs(std::function<json::Value(App&)> f) {
  return [f = std::move(f)](App& app, const Args&) -> Result<json::Value> { return f(app); };
}

Op TextArg(std::string name, std::function<json::Value(App&, const std::string&)> f) {
  return [name, f = std::move(f)](App& app, const Args& args) -> Result<json::Value> {
    if (args.size() != 1 || !args[0].is_string()) return BadArgs(name, "one string argument");
    return f(app, args[0].get_ref<const std::string&>());
  };
}

Op FlagArg(std::string name, std::function<json::Value(App&, bool)> f) {
  return [name, f = std::move(f)](App& app, const Args& args) -> Result<json::Value> {
    if (args.size() != 1 || !args[0].is_boolean()) return BadArgs(name, "one boolean argument");
    return f(app, args[0].get<bool>());
  };
}

const std::vector<std::pair<std::string, Op>>& Table() {
  static const auto* table = new std::vector<std::pair<std::string, Op>>{
      {"Status", NoArgs([](App& a) { return a.Status().ToJson(); })},
      {"GetSavedCode", NoArgs([](App& a) { return json::Value(a.GetSavedCode()); })},
      {"Redeem", TextArg("Redeem", [](App& a, const std::string& code) { return a.Redeem(code).ToJson(); })},
      {"Disconnect", NoArgs([](App& a) { return a.Disconnect().ToJson(); })},
      {"QuitApp", NoArgs([](App& a) {
         a.QuitApp();
         return json::Value(nullptr);
       })},
      {"Quitting", NoArgs([](App& a) { return json::Value(a.Quitting()); })},
      {"GetSettings", NoArgs([](App& a) { return store::settingsToJson(a.GetSettings()); })},
      {"SetMinimizeOnClose",
       FlagArg("SetMinimizeOnClose", [](App& a, bool on) { return store::settingsToJson(a.SetMinimizeOnClose(on)); })},
      {"SetAutoStart", FlagArg("SetAutoStart", [](App& a, bool on) { return store::settingsToJson(a.SetAutoStart(on)); })},
      {"GetPanelURL", NoArgs([](App& a) { return json::Value(a.GetPanelURL()); })},
      {"GetDefaultPanelURL", NoArgs([](App& a) { return json::Value(a.GetDefaultPanelURL()); })},
      {"SetPanelURL", TextArg("SetPanelURL", [](App& a, const std::string& url) { return json::Value(a.SetPanelURL(url)); })},
      {"Traffic", NoArgs([](App& a) { return a.Traffic().ToJson(); })},
      {"SetAutoRecover", FlagArg("SetAutoRecover", [](App& a, bool on) { return store::settingsToJson(a.SetAutoRecover(on)); })},
      {"SetAutoConnect", FlagArg("SetAutoConnect", [](App& a, bool on) { return store::settingsToJson(a.SetAutoConnect(on)); })},
      {"SetNotify", FlagArg("SetNotify", [](App& a, bool on) { return store::settingsToJson(a.SetNotify(on)); })},
      {"Diagnostics", NoArgs([](App& a) { return json::Value(a.Diagnostics()); })},
      {"ApplyConfigNow", NoArgs([](App& a) { return a.ApplyConfigNow().ToJson(); })},
  };
  return *table;
}

}  // namespace

const std::vector<std::string>& BoundOperations() {
  static const auto* names = [] {
    auto* v = new std::vector<std::string>;
    for (const auto& [name, op] : Table()) v->push_back(name);
    return v;
  }();
  return *names;
}

Result<json::Value> CallBound(App& app, std::string_view operation, const json::Value& args) {
  if (!args.is_array()) return Status::Error("arguments must be an array");
  for (const auto& [name, op] : Table()) {
    if (name != operation) continue;
    try {
      return op(app, args);
    } catch (const std::exception& e) {
      // Operations report failures as values; this only guards the bridge.
      return Status::Error(std::string(operation) + ": " + e.what());
    }
  }
  return Status::Error("unknown operation: " + std::string(operation));
}

}  // namespace kestrelon::app
