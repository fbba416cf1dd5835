// The script of the stand-in runtime (KESTRELON_STANDIN_SCRIPT): the page's
// side of the bridge, played step by step on a thread of its own.
#include <windows.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "standin.h"

namespace standin::internal {
namespace {

// True when every member of `pattern` is in `value` with the same value
// (objects compared member by member, all else exactly).
bool Contains(const json& value, const json& pattern) {
  if (!pattern.is_object()) return value == pattern;
  if (!value.is_object()) return false;
  for (auto& [k, v] : pattern.items()) {
    auto it = value.find(k);
    if (it == value.end() || !Contains(*it, v)) return false;
  }
  return true;
}

json RecordJson() {
  json settingsJson = json::object();
  for (auto& [k, v] : rec.settings) settingsJson[k] = v;
  return {{"settings", settingsJson},
          {"scripts", rec.scripts},
          {"filters", rec.filters},
          {"bounds", {rec.bounds.left, rec.bounds.top, rec.bounds.right, rec.bounds.bottom}},
          {"visible", rec.visible},
          {"background", rec.backgroundSet ? json{rec.background.A, rec.background.R, rec.background.G,
                                                  rec.background.B}
                                           : json(nullptr)},
          {"parentIsWindow", ::IsWindow(rec.parent) != FALSE},
          {"acceleratorHandlers", keys.list.size()},
          {"source", rec.source},
          {"painting", rec.painting},
          {"focusMoves", rec.focusMoves},
          {"content", rec.content}};
}

// One step of the script; false stops it. Steps:
//   {"post": <value>, "source": URI}  the page posts JSON.stringify(value)
//                                   (from `source`, default: the page's URI)
//   {"await": <pattern>, "timeout": s}  until the shell has posted a message
//                                   containing the pattern (default 30 s)
//   {"sleep": ms}
//   {"waitFile": path, "timeout": s}  until the test makes that file
//   {"navigate": URI}  {"newWindow": URI}  {"permission": kind}  {"key": vk}
//   {"download": URI}  the page starts a download
//   {"fetch": URI}     a request through the shell's filter
//   {"record": true}   what the shell set
//   {"crash": true}    the browser process ends
//   {"crash": "render"}  the main frame's renderer ends: the error page shows
//   {"minimise": true}  {"restore": true}  the user minimises or restores the window
//   {"close": true}    WM_CLOSE to the shell's window
bool RunStep(const json& step) {
  if (step.contains("post")) {
    const json& p = step["post"];
    std::string text = p.is_string() ? p.get<std::string>() : p.dump();
    OnUi([&] {
      std::string source = step.value("source", rec.source);
      inHandler = "WebMessageReceived";
      ::PostMessageW(uiWindow, kProbe, 0, 0);
      messages.Raise(reinterpret_cast<ICoreWebView2*>(TheWebView()),
                     reinterpret_cast<ICoreWebView2WebMessageReceivedEventArgs*>(NewMessage(source, text)));
      inHandler = nullptr;
    });
    return true;
  }
  if (step.contains("await")) {
    const json& pattern = step["await"];
    auto limit = std::chrono::seconds(step.value("timeout", 30));
    std::unique_lock<std::mutex> lock(postedMu);
    std::size_t seen = 0;
    bool found = postedCv.wait_for(lock, limit, [&] {
      for (; seen < posted.size(); ++seen) {
        if (Contains(posted[seen], pattern)) return true;
      }
      return false;
    });
    lock.unlock();
    Log({{"await", pattern}, {"found", found}});
    return found;
  }
  if (step.contains("waitFile")) {
    std::string path = step["waitFile"].get<std::string>();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(step.value("timeout", 60));
    while (::GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  if (step.contains("sleep")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep"].get<int>()));
    return true;
  }
  if (step.contains("navigate")) {
    OnUi([&] {
      NavStartingArgs* a = NewNavStarting(step["navigate"].get<std::string>());
      navStarting.Raise(reinterpret_cast<ICoreWebView2*>(TheWebView()), reinterpret_cast<ICoreWebView2NavigationStartingEventArgs*>(a));
      Log({{"navigation", a->uri}, {"cancelled", a->cancel}});
    });
    return true;
  }
  if (step.contains("newWindow")) {
    OnUi([&] {
      NewWindowArgs* a = NewNewWindow();
      newWindow.Raise(reinterpret_cast<ICoreWebView2*>(TheWebView()), reinterpret_cast<ICoreWebView2NewWindowRequestedEventArgs*>(a));
      Log({{"newWindow", step["newWindow"]}, {"handled", a->handled}});
    });
    return true;
  }
  if (step.contains("permission")) {
    OnUi([&] {
      PermissionArgs* a = NewPermission(step["permission"].get<int>());
      permission.Raise(reinterpret_cast<ICoreWebView2*>(TheWebView()), reinterpret_cast<ICoreWebView2PermissionRequestedEventArgs*>(a));
      Log({{"permission", a->kind}, {"state", a->state}});
    });
    return true;
  }
  if (step.contains("download")) {
    OnUi([&] { Download(step["download"].get<std::string>()); });
    return true;
  }
  if (step.contains("key")) {
    OnUi([&] {
      KeyArgs* a = NewKey(step["key"].get<UINT>());
      keys.Raise(reinterpret_cast<ICoreWebView2Controller*>(&controller), reinterpret_cast<ICoreWebView2AcceleratorKeyPressedEventArgs*>(a));
      Log({{"key", a->key}, {"handled", a->handled}});
    });
    return true;
  }
  if (step.contains("fetch")) {
    OnUi([&] { Log({{"fetch", step["fetch"]}, {"response", Describe(FetchThroughFilter(step["fetch"].get<std::string>()))}}); });
    return true;
  }
  if (step.contains("record")) {
    OnUi([&] { Log({{"record", RecordJson()}}); });
    return true;
  }
  if (step.contains("crash")) {
    bool render = step["crash"] == "render";
    Log({{"crash", step["crash"]}});
    OnUi([render] {
      if (render) rec.content = "error";
      auto* args = NewFailed(render ? kProcessFailedRenderExited : kProcessFailedBrowserExited);
      processFailed.Raise(reinterpret_cast<ICoreWebView2*>(TheWebView()), reinterpret_cast<ICoreWebView2ProcessFailedEventArgs*>(args));
    });
    return true;
  }
  if (step.contains("minimise") || step.contains("restore")) {
    bool minimise = step.contains("minimise");
    Log({{"window", minimise ? "minimise" : "restore"}});
    OnUi([minimise] { ::ShowWindow(rec.parent, minimise ? SW_MINIMIZE : SW_RESTORE); });
    return true;
  }
  if (step.contains("close")) {
    Log({{"close", true}});
    ::PostMessageW(rec.parent, WM_CLOSE, 0, 0);
    return true;
  }
  Log({{"failed", "unknown step"}, {"step", step}});
  return false;
}

}  // namespace

void StartScript() {
  std::string path = Env("KESTRELON_STANDIN_SCRIPT");
  if (path.empty()) return;
  std::ifstream in(path, std::ios::binary);
  json steps = json::parse(in, nullptr, false);
  if (!steps.is_array()) {
    Log({{"failed", "the script is not a JSON array"}});
    return;
  }
  std::thread([steps] {
    for (const json& step : steps) {
      if (!RunStep(step)) {
        Log({{"failed", "step"}, {"step", step}});
        return;
      }
    }
    Log({{"done", true}});
  }).detach();
}

}  // namespace standin::internal
