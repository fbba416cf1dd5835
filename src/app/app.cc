#include "app/app.h"

#include <cstdlib>

#include "app/diagnostics.h"
#include "app/messages.h"
#include "base/text.h"
#include "engine/hold_config.h"
#include "engine/singbox_manager.h"
#include "net/http_client.h"
#include "panel/panel_api.h"
#include "platform/autostart.h"
#include "platform/files.h"
#include "platform/identity.h"
#include "platform/connections.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/program_folder.h"
#include "platform/random.h"
#include "platform/system_events.h"
#include "store/directories.h"
#include "store/state.h"

#ifndef KESTRELON_DEFAULT_PANEL_URL
#define KESTRELON_DEFAULT_PANEL_URL "https://panel.kestrelon.net"
#endif
#ifndef KESTRELON_ECHO_URL
#define KESTRELON_ECHO_URL "https://api.ipify.org"
#endif

namespace kestrelon::app {
namespace {

AppOptions WithDefaults(AppOptions o) {
  if (o.exeDir.empty()) o.exeDir = store::exeDir();
  if (o.dataDir.empty()) o.dataDir = store::dataDir();
  if (o.engineFileName.empty()) o.engineFileName = platform::ExecutableName("sing-box");
  if (o.defaultPanelURL.empty()) o.defaultPanelURL = KESTRELON_DEFAULT_PANEL_URL;
  if (o.echoURL.empty()) o.echoURL = KESTRELON_ECHO_URL;
  if (!o.exitProcess) o.exitProcess = [](int code) { std::_Exit(code); };
  return o;
}

}  // namespace

std::unique_ptr<App> App::NewApp(AppOptions options) {
  return std::unique_ptr<App>(new App(WithDefaults(std::move(options))));
}

// Construction order: program directory, data directory, device identity,
// device name, settings, then the clients and the engine supervisor.
App::App(AppOptions options)
    : opts_(std::move(options)),
      dataDir_(opts_.dataDir),
      exeDir_(opts_.exeDir),
      settings_(store::loadSettings(opts_.dataDir)),
      deviceID_(store::deviceID()),
      deviceName_(store::deviceName()),
      controllerSecret_(platform::RandomHex(16)) {
  // Answers are read with a cap: a panel or echo service that sends hundreds
  // of megabytes must not take the client's memory with it. A configuration
  // is far below 64 MiB; an address far below 4 KiB.
  http_ = net::NewHttpClient({.timeout = opts_.panelTimeout, .maxBodyBytes = 64u << 20});
  probe_ = net::NewHttpClient({.timeout = opts_.probeTimeout, .maxBodyBytes = 4096});
  recoverProbe_ = net::NewHttpClient({.timeout = opts_.recoveryProbeTimeout, .maxBodyBytes = 4096});
  stream_ = StreamDetector(opts_.stream);
  sb_ = std::make_unique<engine::SingboxManager>(engine::SingboxManagerOptions{
      .exeDir = exeDir_,
      .dataDir = dataDir_,
      .engineFileName = opts_.engineFileName,
      .stopTimeout = opts_.engineStopTimeout,
  });
  sb_->SetOnExit([this](const kestrelon::Status&) EXCLUDES(mu_) {
    std::string config;
    {
      // An engine that ended by itself left its rules; whoever ends up not
      // restarting it sweeps them.
      MutexLock lock(mu_);
      engineLeftovers_ = true;
      config = keep_.configInForce;
    }
    // The connections it carried lost their own address with its device and
    // can never carry anything again, yet their programs learn of it only
    // when a new engine resets them. Ended now, a streamer's own reconnect
    // starts at once and lands on the engine the recovery brings back.
    (void)platform::AbortTcpConnectionsFrom(engine::engineTunAddresses(config));
    onEngineExit();
  });
  hold_ = std::make_unique<engine::SingboxManager>(engine::SingboxManagerOptions{
      .exeDir = exeDir_,
      .dataDir = dataDir_,
      .engineFileName = opts_.engineFileName,
      .stopTimeout = opts_.engineStopTimeout,
      .configFileName = "hold.json",
      .logFileName = "hold.log",
  });
  hold_->SetOnExit([this](const kestrelon::Status&) EXCLUDES(mu_) { onHoldExit(); });
  meter_ = std::make_unique<TrafficMeter>(
      TrafficMeterOptions{
          .timeout = opts_.trafficTimeout,
          .interval = opts_.trafficInterval,
          .firstLine = opts_.trafficFirstLine,
          .resync = opts_.trafficResync,
          .controllerOwner = opts_.controllerOwner,
      },
      *sb_, controllerSecret_, [this] { emitTraffic(); });
  // An address put into settings.json by other means meets the rules that
  // SetPanelURL applies; one that breaks them means the built-in address.
  auto stored = panel::normalizePanelURL(settings_.PanelURL);
  settings_.PanelURL = stored.ok() ? *stored : std::string();
}

App::~App() {
  // Background tasks first (they touch every field), then the engine: the
  // engine never outlives the client that said it stopped.
  std::unique_ptr<platform::SystemEventWatch> events;
  {
    MutexLock lock(mu_);
    // Nothing is restarted from here on; the stops below are the ones that
    // also join, which a teardown on a task could not.
    conn_ = nextConnectionState(conn_, {connectionEventKind::kShutdown}).state;
    events.swap(events_);
  }
  events.reset();
  stopRecovery();
  stopWatchdog();
  poller_.Stop();
  meter_->Stop();
  tasks_.StopAndJoin();
  // Only now is no task left that could start the meter again.
  meter_->Close();
  sb_->SetOnExit(nullptr);
  hold_->SetOnExit(nullptr);
  sb_->Stop();
  hold_->Stop();
}

StatusInfo App::statusLocked() {
  return StatusInfo{conn_.connected, conn_.connecting, exitName_, exitIP_, code_, version_, message_.text, since_,
                    held_.has_value(), message_.kind};
}

StatusInfo App::Status() {
  MutexLock lock(mu_);
  return statusLocked();
}

std::string App::GetSavedCode() {
  MutexLock lock(mu_);
  return code_;
}

void App::setMessage(const std::string& message) {
  MutexLock lock(mu_);
  message_ = message;
}

void App::emit() {
  ShellContext* ctx = ctx_.load(std::memory_order_acquire);
  if (ctx == nullptr) return;
  ctx->PostEvent("status", Status().ToJson());
}

void App::emitTraffic() {
  const TrafficInfo now = Traffic();
  onUploadRate(now.UpBps);
  ShellContext* ctx = ctx_.load(std::memory_order_acquire);
  if (ctx == nullptr) return;
  ctx->PostEvent("traffic", now.ToJson());
}

TrafficInfo App::Traffic() { return meter_->Snapshot(); }

bool App::applyTrafficSample(const std::stop_source& run, std::int64_t up, std::int64_t down,
                             std::chrono::steady_clock::time_point now, std::int64_t engine) {
  return meter_->ApplySample(run, up, down, now, engine);
}

void App::windowShown() { meter_->WantResync(); }

void App::startup(ShellContext* ctx) {
  ctx_.store(ctx, std::memory_order_release);
  // After a sleep or a change of network the tunnel is looked at at once
  // rather than at the watchdog's next round.
  auto events =
      platform::SystemEventWatch::Start([this](platform::SystemEvent) { nudgeWatchdog(); }, opts_.systemEvents);
  {
    MutexLock lock(mu_);
    events_ = std::move(events);
  }
  const bool leftovers = sb_->KillOrphans() > 0;
  // The last run ended during a trial: its version never counted.
  restoreKeptConfig();
  auto state = store::loadState(dataDir_);
  bool autoConnect = false;
  {
    MutexLock lock(mu_);
    if (state.ok() && !state->Code.empty()) {
      code_ = state->Code;
      exitName_ = text::CutToCharacters(state->ExitName, panel::kMaxPanelText);
      // A Redeem that came first says what it is doing.
      if (!conn_.connecting) message_ = msg::kReady;
      autoConnect = settings_.AutoConnect;
    }
    if (leftovers && !conn_.connecting) message_ = msg::kLeftoverClosed;
    started_ = true;
  }
  startedCv_.notify_all();
  emit();
  // A streaming machine that starts at logon comes back connected.
  if (autoConnect) Redeem(state->Code);
}

// A client that quits after its engine crashed leaves the network as it
// found it: the teardown sweeps what that engine left.
void App::shutdown() { dispatch({connectionEventKind::kShutdown}); }

bool App::Quitting() {
  MutexLock lock(mu_);
  return conn_.quitting;
}

store::Settings App::GetSettings() {
  MutexLock lock(mu_);
  return settings_;
}

kestrelon::Status App::saveSettingsLocked() {
  // Written inside the lock so that concurrent changes are stored one after
  // the other, each from the whole current record.
  return store::saveSettings(dataDir_, settings_);
}

store::Settings App::setFlag(bool store::Settings::*flag, bool on) {
  {
    MutexLock lock(mu_);
    settings_.*flag = on;
    // A failed write is dropped: the change stands in memory for this run.
    (void)saveSettingsLocked();
  }
  return GetSettings();
}

store::Settings App::SetMinimizeOnClose(bool on) { return setFlag(&store::Settings::MinimizeOnClose, on); }

store::Settings App::SetAutoRecover(bool on) {
  store::Settings stored = setFlag(&store::Settings::AutoRecover, on);
  if (on) return stored;
  switchOffRecovery();
  return GetSettings();
}

store::Settings App::SetAutoConnect(bool on) { return setFlag(&store::Settings::AutoConnect, on); }

store::Settings App::SetNotify(bool on) { return setFlag(&store::Settings::Notify, on); }

// The engine's own word for its version; it answers at once, so a short
// limit only guards against an engine file that hangs.
static std::string EngineVersion(const engine::SingboxManager& sb, const std::string& dataDir) {
  const std::string out = platform::JoinPath(dataDir, "engine-version.txt");
  auto file = platform::OutputFile::CreateTruncated(out);
  if (!file.ok()) return "未知";
  platform::LaunchOptions o;
  o.program = sb.binPath();
  o.args = {"version"};
  o.workingDir = dataDir;
  o.output = &*file;
  auto child = platform::Launch(o);
  file->Close();
  std::string version = "未知";
  if (child.ok()) {
    auto end = child->WaitForExitWithTimeout(std::chrono::seconds(3));
    if (!end) {
      child->Kill();
      child->WaitForExit();
    } else if (auto text = platform::ReadFile(out, 4096); end->success() && text.ok() && !text->empty()) {
      version = lastLines(text->substr(0, text->find('\n')), 1);
    }
  }
  (void)platform::RemoveFile(out);
  return version;
}

std::string App::Diagnostics() {
  StatusInfo status;
  store::Settings settings;
  {
    MutexLock lock(mu_);
    status = statusLocked();
    settings = settings_;
  }
  std::string log = "（无）";
  if (auto tail = platform::ReadFileTail(sb_->LogPath(), 256 * 1024); tail.ok()) log = lastLines(*tail, 200);
  std::string report = "Kestrelon 诊断信息\n";
  report += "客户端：" KESTRELON_VERSION "\n";
  report += "引擎：" + EngineVersion(*sb_, dataDir_) + "\n";
  report += "系统：" + platform::SystemDescription() + "\n";
  report += "状态：" + json::Compact(status.ToJson()) + "\n";
  report += "设置：" + json::Compact(store::settingsToJson(settings)) + "\n";
  report += "---- singbox.log（最后 200 行）----\n" + log;
  Sensitive s{controllerSecret_, status.Code, deviceID_, platform::LocalAddresses()};
  return redactReport(std::move(report), s);
}

// The logon task is created or removed first, outside the lock, so the
// page's other calls are not held up; the flag follows only a success, so
// the switch shows what is in place rather than what was asked for.
store::Settings App::SetAutoStart(bool on) {
  const std::string exe = platform::ExecutablePath();
  // The task starts the client with the highest rights at every logon: what
  // it runs must be out of reach of everyone but the administrators.
  if (on) {
    const std::string engine = platform::JoinPath(exeDir_, opts_.engineFileName);
    const std::string driver = platform::JoinPath(exeDir_, platform::TunDriverFile());
    if (kestrelon::Status s = platform::CheckOnlyAdminsCanChange({platform::DirName(exe), exe, exeDir_, engine, driver});
        !s.ok()) {
      setMessage("未开启开机自启：" + s.message() + "，请把程序装到只有管理员能改写的文件夹（见 README）");
      emit();
      return GetSettings();
    }
  }
  if (platform::applyAutoStart(on, exe).ok()) {
    MutexLock lock(mu_);
    settings_.AutoStart = on;
    (void)saveSettingsLocked();  // the task is in place; the flag follows it in memory
  }
  return GetSettings();
}

std::string App::panelURL() {
  MutexLock lock(mu_);
  return settings_.PanelURL.empty() ? opts_.defaultPanelURL : settings_.PanelURL;
}

std::string App::GetPanelURL() { return panelURL(); }

std::string App::GetDefaultPanelURL() { return opts_.defaultPanelURL; }

std::string App::SetPanelURL(const std::string& url) {
  auto normal = panel::normalizePanelURL(url);
  if (!normal.ok()) return normal.status().message();
  MutexLock lock(mu_);
  // The page shows the empty answer as "saved", so an address that could not
  // be stored is not taken either.
  std::string before = std::move(settings_.PanelURL);
  settings_.PanelURL = *normal;
  if (kestrelon::Status s = saveSettingsLocked(); !s.ok()) {
    settings_.PanelURL = std::move(before);
    return msg::kSaveFailed + s.message();
  }
  return "";
}

}  // namespace kestrelon::app
