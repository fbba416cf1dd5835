#include "shell/webview2/runtime_check.h"

// clang-format off: wintrust.h needs windows.h first.
#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>
// clang-format on

#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "net/http_client.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/win32_windows.h"

namespace kestrelon::webview2 {
namespace {

using platform::win32::ErrorText;
using platform::win32::Utf8;
using platform::win32::Wide;

constexpr const wchar_t* kMicrosoft = L"Microsoft Corporation";

void ErrorBox(const std::string& text) {
  ::MessageBoxW(nullptr, Wide(text).c_str(), kErrorTitle, MB_OK | MB_ICONERROR);
}

// Where the download goes: a folder that did not exist, with an access list
// of its own (not the temporary folder's), admitting the administrators
// (the elevated client) and the system alone.
Result<std::wstring> NewPrivateFolder() {
  wchar_t temp[MAX_PATH + 1];
  DWORD n = ::GetTempPathW(MAX_PATH + 1, temp);
  if (n == 0 || n > MAX_PATH) return Status::Error("no temporary folder: " + ErrorText(::GetLastError()));
  std::wstring base(temp, n);
  if (base.back() != L'\\') base += L'\\';
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)", SDDL_REVISION_1,
                                                              &sd, nullptr)) {
    return Status::Error("security descriptor: " + ErrorText(::GetLastError()));
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  std::wstring folder = base + L"kestrelon-setup-" + Wide(platform::RandomHex(8));
  // Fails when the name exists: someone else's folder is never used.
  const bool made = ::CreateDirectoryW(folder.c_str(), &sa) != FALSE;
  const DWORD err = ::GetLastError();
  ::LocalFree(sd);
  if (!made) return Status::Error("cannot make " + Utf8(folder) + ": " + ErrorText(err));
  return folder;
}

Result<std::string> Download(const std::string& url) {
  net::ClientOptions options;
  options.timeout = std::chrono::minutes(5);
  options.maxBodyBytes = 256u << 20;
  auto client = net::NewHttpClient(options);
  net::Request request;
  request.url = url;
  auto response = client->Do(request);
  if (!response.ok()) return Status::Error("download failed: " + response.status().message());
  if (response->status != 200) return Status::Error("download failed: HTTP status " + std::to_string(response->status));
  if (!response->bodyComplete) return Status::Error("download failed: the answer was cut off");
  return std::move(response->body);
}

}  // namespace

const wchar_t* RuntimeBoxText(InstalledRuntime::State state) {
  switch (state) {
    case InstalledRuntime::State::kMissing:
      return kMissingRuntimeText;
    case InstalledRuntime::State::kOutdated:
      return kOutdatedRuntimeText;
    case InstalledRuntime::State::kReady:
      break;
  }
  return nullptr;
}

Result<HeldDownload> HeldDownload::Save(const std::string& bytes, const wchar_t* name) {
  auto folder = NewPrivateFolder();
  if (!folder.ok()) return folder.status();
  const std::wstring path = *folder + L"\\" + name;
  auto failed = [&](const std::string& what, DWORD err) {
    ::DeleteFileW(path.c_str());
    ::RemoveDirectoryW(folder->c_str());
    return Status::Error(what + " " + Utf8(path) + ": " + ErrorText(err));
  };
  {
    platform::win32::UniqueHandle out(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!out.valid()) return failed("cannot write", ::GetLastError());
    for (std::size_t done = 0; done < bytes.size();) {
      DWORD wrote = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
      if (!::WriteFile(out.get(), bytes.data() + done, chunk, &wrote, nullptr) || wrote == 0) {
        return failed("cannot write", ::GetLastError());
      }
      done += wrote;
    }
  }
  // Read access alone, sharing reading alone: nobody may write, rename or
  // delete it while this is open, and the loader may still map it to run.
  HANDLE held = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (held == INVALID_HANDLE_VALUE) return failed("cannot open", ::GetLastError());
  return HeldDownload(*folder, path, held);
}

HeldDownload::HeldDownload(HeldDownload&& other) noexcept
    : folder_(std::move(other.folder_)), path_(std::move(other.path_)),
      held_(std::exchange(other.held_, INVALID_HANDLE_VALUE)) {}

HeldDownload::~HeldDownload() {
  if (held_ == INVALID_HANDLE_VALUE) return;
  ::CloseHandle(held_);
  ::DeleteFileW(path_.c_str());
  ::RemoveDirectoryW(folder_.c_str());
}

Status VerifyMicrosoftSignature(HANDLE file, const std::wstring& path) {
  WINTRUST_FILE_INFO info{};
  info.cbStruct = sizeof(info);
  info.pcwszFilePath = path.c_str();
  info.hFile = file;  // the bytes we hold, whatever the path names by now
  WINTRUST_DATA data{};
  data.cbStruct = sizeof(data);
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &info;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  LONG trust = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

  Status result = Status::OK();
  if (trust != ERROR_SUCCESS) {
    result = Status::Error("the installer's signature does not verify: " + ErrorText(static_cast<DWORD>(trust)));
  } else {
    // A valid signature is not enough: anyone can sign, and anyone can name
    // an organisation in a certificate under some trusted root. The chain
    // must end in a Microsoft root, and the signer must be Microsoft.
    CRYPT_PROVIDER_DATA* provider = ::WTHelperProvDataFromStateData(data.hWVTStateData);
    CRYPT_PROVIDER_SGNR* sgnr = provider ? ::WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    CERT_CHAIN_POLICY_PARA para{};
    para.cbSize = sizeof(para);
    para.dwFlags = MICROSOFT_ROOT_CERT_CHAIN_POLICY_CHECK_APPLICATION_ROOT_FLAG;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof(status);
    if (sgnr == nullptr || sgnr->pChainContext == nullptr ||
        !::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_MICROSOFT_ROOT, sgnr->pChainContext, &para, &status) ||
        status.dwError != 0) {
      result = Status::Error("the installer's signature does not chain to a Microsoft root");
    } else {
      std::wstring signer;
      if (sgnr->csCertChain > 0 && sgnr->pasCertChain[0].pCert != nullptr) {
        wchar_t name[256] = {};
        ::CertGetNameStringW(sgnr->pasCertChain[0].pCert, CERT_NAME_ATTR_TYPE, 0,
                             const_cast<char*>(szOID_ORGANIZATION_NAME), name, 256);
        signer = name;
      }
      if (signer != kMicrosoft) {
        result = Status::Error("the installer is signed by \"" + Utf8(signer) + "\", not by Microsoft");
      }
    }
  }
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return result;
}

Result<InstalledRuntime> EnsureRuntime(const std::string& bootstrapperUrl) {
  InstalledRuntime runtime = FindRuntime();
  const wchar_t* text = RuntimeBoxText(runtime.state);
  if (text == nullptr) return runtime;
  if (::MessageBoxW(nullptr, text, kMissingRuntimeTitle, MB_OKCANCEL) != IDOK) {
    return Status::Error(kRuntimeNotInstalled);
  }

  auto body = Download(bootstrapperUrl);
  Result<HeldDownload> setup = body.ok() ? HeldDownload::Save(*body, kBootstrapperName) : body.status();
  Status s = setup.ok() ? VerifyMicrosoftSignature(setup->handle(), setup->path()) : setup.status();
  if (!s.ok()) {
    ErrorBox(s.message());
    return s;
  }
  platform::LaunchOptions launch;
  launch.program = Utf8(setup->path());
  launch.args = {"/silent", "/install"};
  auto installer = platform::Launch(launch);
  if (!installer.ok()) {
    ErrorBox(installer.status().message());
    return installer.status();
  }
  platform::ExitStatus end = installer->WaitForExit();
  if (!end.success()) ::MessageBoxW(nullptr, kInstallFailedText, kErrorTitle, MB_OK | MB_ICONERROR);
  return FindRuntime();
}

}  // namespace kestrelon::webview2
