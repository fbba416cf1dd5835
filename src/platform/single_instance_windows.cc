// The name is a named event in the session's namespace: it disappears with
// the last handle to it, so a crashed copy never leaves a stale claim. A
// later copy sets the event to ask the holder to come forward.
#include "platform/single_instance.h"

#include <thread>

#include "platform/win32_windows.h"

namespace kestrelon::platform {
namespace {

using win32::UniqueHandle;

class Holder final : public SingleInstance {
 public:
  Holder(UniqueHandle raise, UniqueHandle stop, std::function<void()> onRaise)
      : raise_(std::move(raise)), stop_(std::move(stop)), onRaise_(std::move(onRaise)) {
    thread_ = std::jthread([this] { Serve(); });
  }
  ~Holder() override {
    ::SetEvent(stop_.get());
    thread_.join();
  }
  bool first() const override { return true; }

 private:
  void Serve() {
    for (;;) {
      HANDLE handles[2] = {stop_.get(), raise_.get()};
      const DWORD r = ::WaitForMultipleObjects(2, handles, FALSE, INFINITE);
      if (r != WAIT_OBJECT_0 + 1) return;
      if (onRaise_) onRaise_();
    }
  }

  const UniqueHandle raise_;  // auto-reset: one wake per request
  const UniqueHandle stop_;
  const std::function<void()> onRaise_;
  std::jthread thread_;  // last: started once the fields above exist
};

class Later final : public SingleInstance {
 public:
  bool first() const override { return false; }
};

}  // namespace

Result<std::unique_ptr<SingleInstance>> SingleInstance::Claim(const std::string& name, std::function<void()> onRaise) {
  std::wstring objectName = L"Local\\" + win32::Wide(name);
  // Backslashes are not allowed in an object's own name.
  for (std::size_t i = 6; i < objectName.size(); ++i) {
    if (objectName[i] == L'\\') objectName[i] = L'_';
  }
  UniqueHandle raise(::CreateEventW(nullptr, FALSE, FALSE, objectName.c_str()));
  if (!raise.valid()) {
    const DWORD err = ::GetLastError();
    // The default security of the holder's event admits only its own user.
    if (err == ERROR_ACCESS_DENIED) return Status::Error("the instance name is held by another user");
    return Status::Error("CreateEvent: " + win32::ErrorText(err));
  }
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    ::SetEvent(raise.get());
    return std::unique_ptr<SingleInstance>(new Later());
  }
  UniqueHandle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop.valid()) return Status::Error("CreateEvent: " + win32::ErrorText(::GetLastError()));
  return std::unique_ptr<SingleInstance>(new Holder(std::move(raise), std::move(stop), std::move(onRaise)));
}

}  // namespace kestrelon::platform
