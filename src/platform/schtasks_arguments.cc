// Built on every platform, so its test runs here too; only the Windows build
// runs schtasks with it.
#include "platform/autostart.h"

namespace kestrelon::platform {

std::vector<std::string> SchtasksArguments(bool on, const std::string& xmlPath) {
  if (!on) return {"/Delete", "/TN", "KestrelonClient", "/F"};
  return {"/Create", "/TN", "KestrelonClient", "/XML", xmlPath, "/F"};
}

std::string LogonTaskXml(const std::string& exePath) {
  std::string command;
  for (char c : exePath) {
    switch (c) {
      case '&': command += "&amp;"; break;
      case '<': command += "&lt;"; break;
      case '>': command += "&gt;"; break;
      case '"': command += "&quot;"; break;
      case '\'': command += "&apos;"; break;
      default: command += c;
    }
  }
  // The Task Scheduler's defaults for a task made from the command line are
  // wrong for a tunnel that runs beside a live stream: priority 7 (below
  // normal, with lower I/O and memory priority, which the engine inherits),
  // no start on battery and a stop when the laptop unplugs, and an end after
  // 72 hours. Priority 4 is the class of an ordinary program the user starts.
  // A second start while the client runs would only raise its window.
  return "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
         "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
         "  <RegistrationInfo>\n"
         "    <Description>Kestrelon client at logon</Description>\n"
         "  </RegistrationInfo>\n"
         "  <Triggers>\n"
         "    <LogonTrigger>\n"
         "      <Enabled>true</Enabled>\n"
         "    </LogonTrigger>\n"
         "  </Triggers>\n"
         "  <Principals>\n"
         "    <Principal id=\"Author\">\n"
         "      <LogonType>InteractiveToken</LogonType>\n"
         "      <RunLevel>HighestAvailable</RunLevel>\n"
         "    </Principal>\n"
         "  </Principals>\n"
         "  <Settings>\n"
         "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
         "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
         "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
         "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n"
         "    <Priority>4</Priority>\n"
         "    <Enabled>true</Enabled>\n"
         "  </Settings>\n"
         "  <Actions Context=\"Author\">\n"
         "    <Exec>\n"
         "      <Command>" +
         command +
         "</Command>\n"
         "    </Exec>\n"
         "  </Actions>\n"
         "</Task>\n";
}

}  // namespace kestrelon::platform
