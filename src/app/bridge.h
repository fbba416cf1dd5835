// The page bridge: the bound operations of App by name, JSON
// arguments in, JSON result out. No exception and no operation error crosses
// it; only a call the bridge cannot make (unknown name, arguments of the
// wrong shape) is refused, as the web view would reject the promise.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "base/json_read.h"
#include "base/status.h"

namespace kestrelon::app {

// Runs one bound operation on the calling thread. `args` must be an array.
Result<json::Value> CallBound(App& app, std::string_view operation, const json::Value& args);

// The names the page can call, in table order.
const std::vector<std::string>& BoundOperations();

}  // namespace kestrelon::app
