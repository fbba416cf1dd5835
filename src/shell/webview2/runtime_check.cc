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
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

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

// What the bootstrapper says it is, in its version resource's
// FileDescription. Microsoft's deployment sample records "Microsoft Edge
// WebView2 Update Setup" for the bootstrapper of 2022 (WebView2Samples,
// WV2DeploymentWiXBurnBundleSample/Bundle.wxs); the ones published since
// say "Microsoft Edge Update Setup". Both name the Edge updater's setup,
// which is what the bootstrapper is, so that is what is asked for.
constexpr std::wstring_view kProductStart = L"Microsoft Edge ";
constexpr std::wstring_view kProductEnd = L" Update Setup";
constexpr std::size_t kShownLength = 80;  // of a description in the box

// A downloaded program's bytes, read with every offset checked: nothing in
// them is trusted before the signature is.
class Image {
 public:
  Image(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
  std::size_t size() const { return size_; }
  bool Has(std::uint64_t at, std::uint64_t n) const { return at <= size_ && n <= size_ - at; }
  std::optional<std::uint16_t> U16(std::uint64_t at) const { return Read<std::uint16_t>(at); }
  std::optional<std::uint32_t> U32(std::uint64_t at) const { return Read<std::uint32_t>(at); }

 private:
  template <typename T>
  std::optional<T> Read(std::uint64_t at) const {
    if (!Has(at, sizeof(T))) return std::nullopt;
    T v;
    std::memcpy(&v, data_ + at, sizeof(T));  // PE fields are little-endian, as is every Windows host
    return v;
  }
  const unsigned char* data_;
  std::size_t size_;
};

// Where the version resource (VS_VERSIONINFO) lies in the file, as
// [offset, offset + size): the first RT_VERSION entry of the first name and
// language, found through the PE headers' resource directory.
std::optional<std::pair<std::size_t, std::size_t>> VersionResource(const Image& im) {
  if (im.U16(0) != 0x5A4D) return std::nullopt;  // "MZ"
  const auto nt = im.U32(0x3C);
  if (!nt || im.U32(*nt) != 0x00004550) return std::nullopt;  // "PE\0\0"
  const auto sectionCount = im.U16(*nt + 6);
  const auto optionalSize = im.U16(*nt + 20);
  const std::uint64_t optional = std::uint64_t{*nt} + 24;
  const auto magic = im.U16(optional);
  if (!sectionCount || !optionalSize || !magic) return std::nullopt;
  std::uint64_t directories;
  if (*magic == 0x10B) {
    directories = optional + 96;  // PE32
  } else if (*magic == 0x20B) {
    directories = optional + 112;  // PE32+
  } else {
    return std::nullopt;
  }
  const auto directoryCount = im.U32(directories - 4);
  if (!directoryCount || *directoryCount <= IMAGE_DIRECTORY_ENTRY_RESOURCE) return std::nullopt;
  const auto resources = im.U32(directories + 8 * IMAGE_DIRECTORY_ENTRY_RESOURCE);
  if (!resources || *resources == 0) return std::nullopt;
  const std::uint64_t sections = optional + *optionalSize;

  // The section whose bytes in the file hold virtual address `rva`; looked
  // up once per structure, so that a file of many sections costs no more.
  struct Section {
    std::uint64_t va = 0, raw = 0, ptr = 0;
  };
  auto sectionOf = [&](std::uint64_t rva) -> std::optional<Section> {
    for (unsigned i = 0; i < *sectionCount; ++i) {
      const std::uint64_t s = sections + 40ull * i;
      const auto va = im.U32(s + 12), raw = im.U32(s + 16), ptr = im.U32(s + 20);
      if (!va || !raw || !ptr) return std::nullopt;
      if (rva >= *va && rva - *va < *raw) return Section{*va, *raw, *ptr};
    }
    return std::nullopt;
  };
  // The file offset of `n` bytes at `rva`, when all of them lie in `s`.
  auto offset = [&](const Section& s, std::uint64_t rva, std::uint64_t n) -> std::optional<std::size_t> {
    if (rva < s.va || rva - s.va > s.raw || n > s.raw - (rva - s.va)) return std::nullopt;
    const std::uint64_t at = s.ptr + (rva - s.va);
    if (!im.Has(at, n)) return std::nullopt;
    return static_cast<std::size_t>(at);
  };
  const auto tree = sectionOf(*resources);
  if (!tree) return std::nullopt;
  // An entry of the resource directory at `dir` (relative to the resource
  // tree): the one with the numeric `id`, or the first when none is asked.
  auto entry = [&](std::uint32_t dir, std::optional<std::uint16_t> id) -> std::optional<std::uint32_t> {
    const auto head = offset(*tree, std::uint64_t{*resources} + dir, 16);
    if (!head) return std::nullopt;
    const unsigned count = *im.U16(*head + 12) + *im.U16(*head + 14);
    for (unsigned i = 0; i < count; ++i) {
      const auto e = offset(*tree, std::uint64_t{*resources} + dir + 16 + 8ull * i, 8);
      if (!e) return std::nullopt;
      const std::uint32_t name = *im.U32(*e);
      if (id && ((name & 0x80000000u) != 0 || name != *id)) continue;
      return *im.U32(*e + 4);
    }
    return std::nullopt;
  };
  constexpr std::uint32_t kSubdirectory = 0x80000000u;
  const auto byType = entry(0, 16);  // RT_VERSION
  if (!byType || (*byType & kSubdirectory) == 0) return std::nullopt;
  const auto byName = entry(*byType & ~kSubdirectory, std::nullopt);
  if (!byName || (*byName & kSubdirectory) == 0) return std::nullopt;
  const auto byLanguage = entry(*byName & ~kSubdirectory, std::nullopt);
  if (!byLanguage || (*byLanguage & kSubdirectory) != 0) return std::nullopt;
  const auto data = offset(*tree, std::uint64_t{*resources} + *byLanguage, 8);
  if (!data) return std::nullopt;
  const std::uint32_t rva = *im.U32(*data), size = *im.U32(*data + 4);
  const auto holder = sectionOf(rva);
  const auto at = holder ? offset(*holder, rva, size) : std::nullopt;
  if (!at) return std::nullopt;
  return std::make_pair(*at, *at + size);
}

// One block of a version resource: a key, a value and the blocks inside.
struct VersionBlock {
  std::size_t end = 0;
  std::wstring key;
  std::size_t value = 0;     // where the value starts
  std::size_t children = 0;  // where the blocks inside start
};

// The block at `at`, which must end by `limit`; offsets are aligned to four
// bytes from `base`, the start of the whole resource.
std::optional<VersionBlock> ReadBlock(const Image& im, std::size_t base, std::size_t at, std::size_t limit) {
  auto align = [base](std::size_t x) { return base + ((x - base + 3) & ~std::size_t{3}); };
  const auto length = im.U16(at), valueLength = im.U16(at + 2), type = im.U16(at + 4);
  if (!length || !valueLength || !type || *length < 6 || at + *length > limit) return std::nullopt;
  VersionBlock b;
  b.end = at + *length;
  std::size_t i = at + 6;
  for (;; i += 2) {
    if (i + 2 > b.end) return std::nullopt;
    const wchar_t c = static_cast<wchar_t>(*im.U16(i));
    if (c == L'\0') break;
    b.key += c;
  }
  b.value = std::min(align(i + 2), b.end);
  // Text values are counted in characters, others in bytes.
  b.children = std::min(align(b.value + (*type == 1 ? 2u : 1u) * *valueLength), b.end);
  return b;
}

// The blocks directly inside `parent`.
std::vector<VersionBlock> Inside(const Image& im, std::size_t base, const VersionBlock& parent) {
  std::vector<VersionBlock> out;
  for (std::size_t at = parent.children; at + 6 <= parent.end;) {
    auto b = ReadBlock(im, base, at, parent.end);
    if (!b) break;
    at = base + ((b->end - base + 3) & ~std::size_t{3});
    out.push_back(std::move(*b));
  }
  return out;
}

// The values of the version string `key`, one for each string table that
// has it.
std::vector<std::wstring> VersionStrings(const Image& im, std::wstring_view key) {
  std::vector<std::wstring> found;
  const auto where = VersionResource(im);
  if (!where) return found;
  const auto [base, end] = *where;
  const auto root = ReadBlock(im, base, base, end);
  if (!root || root->key != L"VS_VERSION_INFO") return found;
  for (const auto& info : Inside(im, base, *root)) {
    if (info.key != L"StringFileInfo") continue;
    for (const auto& table : Inside(im, base, info)) {
      for (const auto& string : Inside(im, base, table)) {
        if (string.key != key) continue;
        std::wstring value;
        for (std::size_t i = string.value; i + 2 <= string.end; i += 2) {
          const wchar_t c = static_cast<wchar_t>(*im.U16(i));
          if (c == L'\0') break;
          value += c;
        }
        found.push_back(std::move(value));
      }
    }
  }
  return found;
}

bool IsBootstrapper(std::wstring_view description) {
  return description.size() >= kProductStart.size() && description.size() >= kProductEnd.size() &&
         description.substr(0, kProductStart.size()) == kProductStart &&
         description.substr(description.size() - kProductEnd.size()) == kProductEnd;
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

Status VerifyBootstrapperProduct(HANDLE file) {
  const Status notIt =
      Status::Error("the installer does not say what it is; it is not the WebView2 runtime's installer");
  // A mapping of the held handle: the bytes the signature check reads and
  // the run starts, whatever the path names by now.
  platform::win32::UniqueHandle mapping(::CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr));
  if (!mapping.valid()) return notIt;  // an empty file cannot be mapped
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file, &size) || static_cast<unsigned long long>(size.QuadPart) > SIZE_MAX) return notIt;
  const void* view = ::MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0);
  if (view == nullptr) return notIt;
  const Image image(static_cast<const unsigned char*>(view), static_cast<std::size_t>(size.QuadPart));
  const std::vector<std::wstring> descriptions = VersionStrings(image, L"FileDescription");
  ::UnmapViewOfFile(view);
  if (descriptions.empty()) return notIt;
  if (std::any_of(descriptions.begin(), descriptions.end(), [](const std::wstring& d) { return IsBootstrapper(d); })) {
    return Status::OK();
  }
  std::wstring shown = descriptions.front().substr(0, kShownLength);
  return Status::Error("the installer is \"" + Utf8(shown) + "\", not the WebView2 runtime's installer");
}

Result<InstalledRuntime> EnsureRuntime(const std::string& bootstrapperUrl) {
  InstalledRuntime runtime = FindRuntime();
  const wchar_t* text = RuntimeBoxText(runtime.state);
  if (text == nullptr) return runtime;
  if (::MessageBoxW(nullptr, text, kMissingRuntimeTitle, MB_OKCANCEL) != IDOK) {
    return Status::Declined(kRuntimeNotInstalled);
  }

  auto body = Download(bootstrapperUrl);
  Result<HeldDownload> setup = body.ok() ? HeldDownload::Save(*body, kBootstrapperName) : body.status();
  // What it says it is first: a program that names another product is
  // refused for that, whoever signed it.
  Status s = setup.ok() ? VerifyBootstrapperProduct(setup->handle()) : setup.status();
  if (s.ok()) s = VerifyMicrosoftSignature(setup->handle(), setup->path());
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
