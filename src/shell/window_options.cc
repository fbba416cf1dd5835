#include "shell/shell.h"
#include "ui/page.h"

namespace kestrelon::shell {

WindowOptions DefaultWindowOptions(app::App& app) {
  WindowOptions o;
  o.title = "Kestrelon 直播端";
  o.width = 460;
  o.height = 640;
  o.minWidth = 400;
  o.minHeight = 560;
  o.bgRed = 17;
  o.bgGreen = 18;
  o.bgBlue = 24;
  o.bgAlpha = 1;
  o.page = ui::IndexHtml();
  o.bound = &app;
  return o;
}

}  // namespace kestrelon::shell
