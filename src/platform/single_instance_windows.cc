// The name is a named event: it disappears with the last handle to it, so a
// crashed copy never leaves a stale claim. A later copy sets the event to ask
// the holder to come forward. The event is made for this user alone (owner
// and only access entry: the user of the process's token) and carries this
// process's integrity level as its label.
//
// A copy of the same user at a lower integrity level (any program the user
// runs unelevated) could otherwise make the event first, and the elevated
// client would take it for a running copy and end. So the event lives in a
// private namespace whose boundary holds this user and this integrity level:
// a lower process can neither make nor open it. Where no private namespace
// can be had, the session's namespace is used, and an event whose label is
// below ours is refused instead of raised.
#include "platform/single_instance.h"

#include <aclapi.h>

#include <thread>
#include <utility>
#include <vector>

#include "platform/win32_windows.h"

namespace kestrelon::platform {
namespace {

using win32::UniqueHandle;

// A private namespace, open while this lives; the last close removes it.
class Namespace {
 public:
  Namespace() = default;
  explicit Namespace(HANDLE h) : h_(h) {}
  Namespace(Namespace&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Namespace& operator=(Namespace&& o) noexcept {
    std::swap(h_, o.h_);
    return *this;
  }
  ~Namespace() {
    if (h_ != nullptr) ::ClosePrivateNamespace(h_, 0);
  }
  bool valid() const { return h_ != nullptr; }

 private:
  HANDLE h_ = nullptr;
};

class Holder final : public SingleInstance {
 public:
  Holder(Namespace space, UniqueHandle raise, UniqueHandle stop, std::function<void()> onRaise)
      : space_(std::move(space)), raise_(std::move(raise)), stop_(std::move(stop)), onRaise_(std::move(onRaise)) {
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

  const Namespace space_;     // keeps the event's name reachable to later copies
  const UniqueHandle raise_;  // auto-reset: one wake per request
  const UniqueHandle stop_;
  const std::function<void()> onRaise_;
  std::jthread thread_;  // last: started once the fields above exist
};

class Later final : public SingleInstance {
 public:
  bool first() const override { return false; }
};

// What this process runs as: its user and its integrity level, each SID in
// a buffer of its own.
struct Identity {
  std::vector<BYTE> user;
  std::vector<BYTE> integrity;
  DWORD level = SECURITY_MANDATORY_MEDIUM_RID;  // the integrity SID's last part
};

Result<std::vector<BYTE>> TokenSid(HANDLE token, TOKEN_INFORMATION_CLASS what) {
  DWORD size = 0;
  ::GetTokenInformation(token, what, nullptr, 0, &size);
  std::vector<BYTE> info(size);
  if (size == 0 || !::GetTokenInformation(token, what, info.data(), size, &size)) {
    return Status::Error("GetTokenInformation: " + win32::ErrorText(::GetLastError()));
  }
  // TOKEN_USER and TOKEN_MANDATORY_LABEL both begin with a SID_AND_ATTRIBUTES.
  PSID sid = reinterpret_cast<SID_AND_ATTRIBUTES*>(info.data())->Sid;
  std::vector<BYTE> out(::GetLengthSid(sid));
  if (!::CopySid(static_cast<DWORD>(out.size()), out.data(), sid)) {
    return Status::Error("CopySid: " + win32::ErrorText(::GetLastError()));
  }
  return out;
}

DWORD IntegrityLevel(PSID label) {
  const UCHAR parts = *::GetSidSubAuthorityCount(label);
  return parts == 0 ? SECURITY_MANDATORY_UNTRUSTED_RID : *::GetSidSubAuthority(label, parts - 1);
}

Result<Identity> ProcessIdentity() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return Status::Error("OpenProcessToken: " + win32::ErrorText(::GetLastError()));
  }
  UniqueHandle token(raw);
  auto user = TokenSid(token.get(), TokenUser);
  if (!user.ok()) return user.status();
  auto integrity = TokenSid(token.get(), TokenIntegrityLevel);
  if (!integrity.ok()) return integrity.status();
  Identity id{std::move(*user), std::move(*integrity)};
  id.level = IntegrityLevel(id.integrity.data());
  return id;
}

// Owner and only entry `sid` with `access`; labelled with `integrity`, at
// which a lower process may not write to the object. DWORD storage keeps the
// lists aligned.
class OwnSecurity {
 public:
  OwnSecurity(PSID sid, DWORD access, PSID integrity) {
    const DWORD daclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(sid);
    const DWORD saclSize =
        sizeof(ACL) + sizeof(SYSTEM_MANDATORY_LABEL_ACE) - sizeof(DWORD) + ::GetLengthSid(integrity);
    dacl_.resize((daclSize + sizeof(DWORD) - 1) / sizeof(DWORD));
    sacl_.resize((saclSize + sizeof(DWORD) - 1) / sizeof(DWORD));
    auto* dacl = reinterpret_cast<ACL*>(dacl_.data());
    auto* sacl = reinterpret_cast<ACL*>(sacl_.data());
    ok_ = ::InitializeAcl(dacl, daclSize, ACL_REVISION) && ::AddAccessAllowedAce(dacl, ACL_REVISION, access, sid) &&
          ::InitializeAcl(sacl, saclSize, ACL_REVISION) &&
          ::AddMandatoryAce(sacl, ACL_REVISION, 0, SYSTEM_MANDATORY_LABEL_NO_WRITE_UP, integrity) &&
          ::InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION) &&
          ::SetSecurityDescriptorDacl(&sd_, TRUE, dacl, FALSE) && ::SetSecurityDescriptorSacl(&sd_, TRUE, sacl, FALSE) &&
          ::SetSecurityDescriptorOwner(&sd_, sid, FALSE);
    if (!ok_) error_ = ::GetLastError();
  }
  OwnSecurity(const OwnSecurity&) = delete;
  OwnSecurity& operator=(const OwnSecurity&) = delete;

  Status status() const {
    return ok_ ? Status::OK() : Status::Error("security descriptor: " + win32::ErrorText(error_));
  }
  SECURITY_ATTRIBUTES* attributes() { return &sa_; }

 private:
  std::vector<DWORD> dacl_, sacl_;
  SECURITY_DESCRIPTOR sd_{};
  SECURITY_ATTRIBUTES sa_{sizeof sa_, &sd_, FALSE};
  bool ok_ = false;
  DWORD error_ = 0;
};

constexpr const wchar_t* kNamespace = L"kestrelon";

// This user's namespace at this integrity level, made or opened; not valid
// where it cannot be had (wine has no private namespaces). The session's
// namespace with its label check is then the claim's place, which is still
// safe: a lower process's event there is refused, never raised.
Namespace OpenNamespace(Identity& id) {
  HANDLE boundary = ::CreateBoundaryDescriptorW(kNamespace, 0);
  if (boundary == nullptr) return Namespace();
  struct Guard {
    HANDLE& b;
    ~Guard() { ::DeleteBoundaryDescriptor(b); }
  } guard{boundary};
  if (!::AddSIDToBoundaryDescriptor(&boundary, id.user.data()) ||
      !::AddIntegrityLabelToBoundaryDescriptor(&boundary, id.integrity.data())) {
    return Namespace();
  }
  OwnSecurity security(id.user.data(), GENERIC_ALL, id.integrity.data());
  if (!security.status().ok()) return Namespace();
  HANDLE space = ::CreatePrivateNamespaceW(security.attributes(), boundary, kNamespace);
  if (space == nullptr && ::GetLastError() == ERROR_ALREADY_EXISTS) {
    space = ::OpenPrivateNamespaceW(boundary, kNamespace);
  }
  return Namespace(space);
}

// The integrity level an object is labelled with; an unlabelled one counts
// as medium, as the system treats it.
Result<DWORD> LabelOf(HANDLE object) {
  PACL sacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD err = ::GetSecurityInfo(object, SE_KERNEL_OBJECT, LABEL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                &sacl, &sd);
  if (err != ERROR_SUCCESS) return Status::Error("GetSecurityInfo: " + win32::ErrorText(err));
  DWORD level = SECURITY_MANDATORY_MEDIUM_RID;
  for (DWORD i = 0; sacl != nullptr && i < sacl->AceCount; ++i) {
    void* ace = nullptr;
    if (::GetAce(sacl, i, &ace) && static_cast<ACE_HEADER*>(ace)->AceType == SYSTEM_MANDATORY_LABEL_ACE_TYPE) {
      level = IntegrityLevel(&static_cast<SYSTEM_MANDATORY_LABEL_ACE*>(ace)->SidStart);
      break;
    }
  }
  ::LocalFree(sd);
  return level;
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
  auto id = ProcessIdentity();
  if (!id.ok()) return id.status();
  Namespace space = OpenNamespace(*id);

  std::wstring own = win32::Wide(name);
  // Backslashes are not allowed in an object's own name.
  for (wchar_t& c : own) {
    if (c == L'\\') c = L'_';
  }
  const std::wstring objectName = (space.valid() ? std::wstring(kNamespace) : std::wstring(L"Local")) + L"\\" + own;

  PSID sid = id->user.data();
  OwnSecurity security(sid, EVENT_ALL_ACCESS, id->integrity.data());
  if (!security.status().ok()) return security.status();

  UniqueHandle raise(::CreateEventW(security.attributes(), FALSE, FALSE, objectName.c_str()));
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
    // Made by a program of ours running lower than we do: not a copy of the
    // client, and ending quietly on its word would let it keep us from ever
    // starting.
    auto level = LabelOf(raise.get());
    if (!level.ok()) return level.status();
    if (*level < id->level) return Status::Error("the instance name is held by a program of lower integrity");
    ::SetEvent(raise.get());
    return std::unique_ptr<SingleInstance>(new Later());
  }
  UniqueHandle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop.valid()) return Status::Error("CreateEvent: " + win32::ErrorText(::GetLastError()));
  return std::unique_ptr<SingleInstance>(
      new Holder(std::move(space), std::move(raise), std::move(stop), std::move(onRaise)));
}

}  // namespace kestrelon::platform
