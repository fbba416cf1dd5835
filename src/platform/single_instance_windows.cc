// The name is a named event in the session's namespace: it disappears with
// the last handle to it, so a crashed copy never leaves a stale claim. A
// later copy sets the event to ask the holder to come forward. The event is
// made for this user alone (owner and only access entry: the user of the
// process's token); an event of that name that someone else made first is
// not ours to hold or signal.
#include "platform/single_instance.h"

#include <aclapi.h>

#include <thread>
#include <vector>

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

// The SID of the user the process runs as, in a buffer of its own.
Result<std::vector<BYTE>> ProcessUserSid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return Status::Error("OpenProcessToken: " + win32::ErrorText(::GetLastError()));
  }
  UniqueHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<BYTE> info(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, info.data(), size, &size)) {
    return Status::Error("GetTokenInformation: " + win32::ErrorText(::GetLastError()));
  }
  PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
  std::vector<BYTE> out(::GetLengthSid(sid));
  if (!::CopySid(static_cast<DWORD>(out.size()), out.data(), sid)) {
    return Status::Error("CopySid: " + win32::ErrorText(::GetLastError()));
  }
  return out;
}

// True when the object's owner is `sid`.
Result<bool> OwnedBy(HANDLE object, PSID sid) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD err = ::GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                nullptr, &sd);
  if (err != ERROR_SUCCESS) return Status::Error("GetSecurityInfo: " + win32::ErrorText(err));
  bool same = owner != nullptr && ::EqualSid(owner, sid);
  ::LocalFree(sd);
  return same;
}

}  // namespace

Result<std::unique_ptr<SingleInstance>> SingleInstance::Claim(const std::string& name, const std::string& /*dataFolder*/,
                                                              std::function<void()> onRaise) {
  std::wstring objectName = L"Local\\" + win32::Wide(name);
  // Backslashes are not allowed in an object's own name.
  for (std::size_t i = 6; i < objectName.size(); ++i) {
    if (objectName[i] == L'\\') objectName[i] = L'_';
  }

  auto user = ProcessUserSid();
  if (!user.ok()) return user.status();
  PSID sid = user->data();
  // One entry: full access for this user. DWORD storage keeps the ACL aligned.
  const DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(sid);
  std::vector<DWORD> aclBuf((aclSize + sizeof(DWORD) - 1) / sizeof(DWORD));
  auto* acl = reinterpret_cast<ACL*>(aclBuf.data());
  SECURITY_DESCRIPTOR sd;
  if (!::InitializeAcl(acl, aclSize, ACL_REVISION) || !::AddAccessAllowedAce(acl, ACL_REVISION, EVENT_ALL_ACCESS, sid) ||
      !::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE) || !::SetSecurityDescriptorOwner(&sd, sid, FALSE)) {
    return Status::Error("security descriptor: " + win32::ErrorText(::GetLastError()));
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};

  UniqueHandle raise(::CreateEventW(&sa, FALSE, FALSE, objectName.c_str()));
  if (!raise.valid()) {
    const DWORD err = ::GetLastError();
    // Our own holder's event admits us; one that refuses us was made first
    // by someone else.
    if (err == ERROR_ACCESS_DENIED) return Status::Error("the instance name is held by another user");
    return Status::Error("CreateEvent: " + win32::ErrorText(err));
  }
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    // Opened, but perhaps because its maker let everyone in: only our own
    // holder's event is a copy of ours to raise.
    auto ours = OwnedBy(raise.get(), sid);
    if (!ours.ok()) return ours.status();
    if (!*ours) return Status::Error("the instance name is held by another user");
    ::SetEvent(raise.get());
    return std::unique_ptr<SingleInstance>(new Later());
  }
  UniqueHandle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop.valid()) return Status::Error("CreateEvent: " + win32::ErrorText(::GetLastError()));
  return std::unique_ptr<SingleInstance>(new Holder(std::move(raise), std::move(stop), std::move(onRaise)));
}

}  // namespace kestrelon::platform
