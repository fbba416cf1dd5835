#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <utility>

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

// Above the program folder only what lets someone put another folder in the
// program folder's place counts: deleting (or renaming) the folder or its
// entries, or taking its rights. Creating folders in it does not: Users may
// do that in C:\ itself.
constexpr DWORD kReplaceRights = FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL;

std::vector<std::string> OthersIn(PSECURITY_DESCRIPTOR sd, DWORD rights = kChangeRights) {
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
    if ((ace->Mask & rights) == 0) continue;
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

std::string Names(const std::vector<std::string>& others) {
  std::string who;
  for (const std::string& sid : others) who += (who.empty() ? "" : "、") + Describe(sid);
  return who;
}

// Opens a folder or file on the way without following a reparse point and
// without sharing deletion, and judges it by `rights`.
Result<HANDLE> OpenAndJudge(const std::wstring& path, bool folder, DWORD rights) {
  const std::string shown = win32::Utf8(path);
  const DWORD share = folder ? FILE_SHARE_READ | FILE_SHARE_WRITE : FILE_SHARE_READ;
  const DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT | (folder ? FILE_FLAG_BACKUP_SEMANTICS : 0);
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | READ_CONTROL, share, nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Status::Error(shown + "：" + win32::ErrorText(::GetLastError()));
  win32::UniqueHandle owned(h);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return Status::Error(shown + "：" + win32::ErrorText(::GetLastError()));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return Status::Error(shown + " 是链接或连接点");
  if (((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) != folder)
    return Status::Error(shown + "：" + win32::ErrorText(folder ? ERROR_DIRECTORY : ERROR_ACCESS_DENIED));
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD e = ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, nullptr, nullptr, &sd);
  if (e != ERROR_SUCCESS) return Status::Error(shown + "：" + win32::ErrorText(e));
  LocalPtr sd_owned(sd);
  if (const std::vector<std::string> others = OthersIn(sd, rights); !others.empty())
    return Status::Error(shown + " 可被 " + Names(others) + " 改写");
  return owned.release();
}

}  // namespace

Result<CheckedProgram> CheckedProgram::Open(const std::string& folder, const std::string& fileName,
                                            const std::vector<std::string>& companions) {
  // The full path with "." and ".." gone; the folders are then held one by
  // one from the root down, so none on the way can be renamed or replaced
  // while the program is launched.
  const std::wstring wide = win32::Wide(folder);
  std::wstring full(MAX_PATH, L'\0');
  DWORD n = ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (n >= full.size()) {
    full.resize(n);
    n = ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  }
  if (n == 0 || n >= full.size()) return Status::Error(folder + "：" + win32::ErrorText(::GetLastError()));
  full.resize(n);
  while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();

  // The folders from the root down: "C:\", "C:\Apps", "C:\Apps\Kestrelon".
  if (full.size() < 3 || full[1] != L':' || (full[2] != L'\\' && full[2] != L'/'))
    return Status::Error(folder + "：" + win32::ErrorText(ERROR_BAD_PATHNAME));
  std::vector<std::wstring> chain = {full.substr(0, 3)};
  for (std::size_t i = 3; i < full.size(); ++i)
    if (full[i] == L'\\' || full[i] == L'/') chain.push_back(full.substr(0, i));
  if (full.size() > 3) chain.push_back(full);

  CheckedProgram program;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    auto held = OpenAndJudge(chain[i], true, i + 1 == chain.size() ? kChangeRights : kReplaceRights);
    if (!held.ok()) return held.status();
    program.folders_.push_back(reinterpret_cast<std::intptr_t>(*held));
  }
  const std::wstring base = full.size() == 3 ? full.substr(0, 2) : full;
  const std::wstring file = base + L"\\" + win32::Wide(fileName);
  program.path_ = win32::Utf8(file);
  program.fileName_ = fileName;
  auto held = OpenAndJudge(file, false, kChangeRights);
  if (!held.ok()) return held.status();
  program.handle_ = reinterpret_cast<std::intptr_t>(*held);
  for (const std::string& companion : companions) {
    if (companion.empty()) continue;
    const std::wstring path = base + L"\\" + win32::Wide(companion);
    if (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) continue;
    }
    auto companion_held = OpenAndJudge(path, false, kChangeRights);
    if (!companion_held.ok()) return companion_held.status();
    program.folders_.insert(program.folders_.begin(), reinterpret_cast<std::intptr_t>(*companion_held));
  }
  return program;
}

void CheckedProgram::Close() {
  if (handle_ != kNone) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = kNone;
  for (std::intptr_t h : folders_) ::CloseHandle(reinterpret_cast<HANDLE>(h));
  folders_.clear();
}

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
