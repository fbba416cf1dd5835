#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>

#include "platform/program_folder.h"
#include "platform/win32_windows.h"

namespace kestrelon::platform {

namespace {

// The rights through which a program or a folder's contents can be changed.
// Reading, running and the attribute bits are left out: Users hold them in
// Program Files.
constexpr DWORD kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

struct LocalFreer {
  void operator()(void* p) const { ::LocalFree(p); }
};
using LocalPtr = std::unique_ptr<void, LocalFreer>;

std::string SidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "?";
  LocalPtr owned(text);
  return win32::Utf8(text);
}

bool IsWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) { return ::IsWellKnownSid(sid, type) != FALSE; }

bool IsTrustedInstaller(PSID sid) {
  return SidText(sid) == "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
}

// Wine keeps no access lists: it derives them from the Unix mode and makes
// the running account the owner of every file, so there that account stands
// where Administrators stand on Windows and the Unix mode decides.
bool UnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string WineAccount() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  win32::UniqueHandle owned(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return "";
  return SidText(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

bool Trusted(PSID sid) {
  if (IsWellKnown(sid, WinBuiltinAdministratorsSid) || IsWellKnown(sid, WinLocalSystemSid) ||
      IsTrustedInstaller(sid)) {
    return true;
  }
  static const std::string wine_account = UnderWine() ? WineAccount() : "";
  return !wine_account.empty() && SidText(sid) == wine_account;
}

std::vector<std::string> OthersIn(PSECURITY_DESCRIPTOR sd) {
  std::vector<std::string> others;
  auto add = [&others](const std::string& sid) {
    for (const std::string& s : others) {
      if (s == sid) return;
    }
    others.push_back(sid);
  };
  // The owner may always rewrite the access list.
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!::GetSecurityDescriptorOwner(sd, &owner, &defaulted) || owner == nullptr) {
    add("(no owner)");
  } else if (!Trusted(owner)) {
    add(SidText(owner));
  }
  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || dacl == nullptr) {
    add("S-1-1-0");  // no access list: everyone may do anything
    return others;
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(dacl, i, &entry)) continue;
    const auto* header = static_cast<ACE_HEADER*>(entry);
    // A template for what is created inside, not a right on this object.
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;
    // Denials are not credited: the order and overlap of entries decide
    // what they take away, and a folder that passes needs none.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) {
      continue;
    }
    const auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    if ((ace->Mask & kChangeRights) == 0) continue;
    PSID sid = const_cast<DWORD*>(&ace->SidStart);
    if (!Trusted(sid)) add(SidText(sid));
  }
  return others;
}

// "NT AUTHORITY\Authenticated Users (S-1-5-11)" where the name can be had.
std::string Describe(const std::string& sid_text) {
  PSID sid = nullptr;
  if (!::ConvertStringSidToSidW(win32::Wide(sid_text).c_str(), &sid)) return sid_text;
  LocalPtr owned(sid);
  wchar_t name[256], domain[256];
  DWORD name_size = 256, domain_size = 256;
  SID_NAME_USE use;
  if (!::LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) return sid_text;
  std::string who = win32::Utf8(name);
  if (domain[0] != L'\0') who = win32::Utf8(domain) + "\\" + who;
  return who + " (" + sid_text + ")";
}

}  // namespace

Status CheckOnlyAdminsCanChange(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    const std::wstring wide = win32::Wide(path);
    if (::GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) continue;
    }
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD e = ::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT,
                                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                                            nullptr, nullptr, nullptr, &sd);
    if (e != ERROR_SUCCESS) return Status::Error(path + "：" + win32::ErrorText(e));
    LocalPtr owned(sd);
    const std::vector<std::string> others = OthersIn(sd);
    if (!others.empty()) {
      std::string who;
      for (const std::string& sid : others) who += (who.empty() ? "" : "、") + Describe(sid);
      return Status::Error(path + " 可被 " + who + " 改写");
    }
  }
  return Status::OK();
}

Result<std::vector<std::string>> OthersWhoCanChange(const std::string& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(win32::Wide(sddl).c_str(), SDDL_REVISION_1, &sd,
                                                               nullptr)) {
    return Status::Error("not a security descriptor: " + sddl);
  }
  LocalPtr owned(sd);
  return OthersIn(sd);
}

}  // namespace kestrelon::platform
