// Start at logon: the switch in the settings sheet.
#include "app/app.h"
#include "platform/autostart.h"
#include "platform/paths.h"
#include "platform/program_folder.h"

namespace kestrelon::app {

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
    std::lock_guard<std::mutex> lock(mu_);
    settings_.AutoStart = on;
    (void)saveSettingsLocked();  // the task is in place; the flag follows it in memory
  }
  return GetSettings();
}

}  // namespace kestrelon::app
