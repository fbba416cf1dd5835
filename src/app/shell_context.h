// The small interface through which App reaches its shell. The shell passes
// one to `startup`; it stays valid until the shell has run `shutdown` and the
// App is gone.
#pragma once

#include <string_view>

#include "base/json_read.h"

namespace kestrelon::app {

class ShellContext {
 public:
  virtual ~ShellContext() = default;
  // Posts an event to the page. Callable from any thread.
  virtual void PostEvent(std::string_view name, const json::Value& payload) = 0;
  // Asks the shell to end: it consults the before-close hook on the calling
  // thread and, unless that vetoes, ends its main loop.
  virtual void Quit() = 0;
  // Minimises the window.
  virtual void Minimise() = 0;
};

}  // namespace kestrelon::app
