// Before any window: make sure a usable WebView2 runtime is installed, and
// offer to install one when it is not. The boxes and their texts are English,
// unlike the rest of the program, because they speak for the runtime.
//
// Mend over the plain download-and-run: the downloaded bootstrapper runs
// only when it says it is Microsoft Edge's update setup (the program the
// WebView2 bootstrapper is) and its Authenticode signature verifies, chains
// to a Microsoft root and names Microsoft as its signer; anything else is
// deleted unrun and reported in the "Error" box. It is saved in a new folder of its own rather
// than at a fixed name in the temporary folder, and held from the check to
// the run, so what runs elevated is what was checked.
#pragma once

#include <windows.h>

#include <string>

#include "base/status.h"
#include "shell/webview2/loader.h"

namespace kestrelon::webview2 {

inline constexpr const wchar_t* kMissingRuntimeTitle = L"Missing Requirements";
inline constexpr const wchar_t* kMissingRuntimeText =
    L"The WebView2 runtime is required. Press Ok to download and install. Note: The installer will download "
    L"silently so please wait.";
inline constexpr const wchar_t* kOutdatedRuntimeText =
    L"The WebView2 runtime needs updating. Press Ok to download and install. Note: The installer will download "
    L"silently so please wait.";
inline constexpr const wchar_t* kErrorTitle = L"Error";
inline constexpr const wchar_t* kInstallFailedText = L"The runtime failed to install correctly. Please try again.";
inline constexpr const wchar_t* kBootstrapperName = L"MicrosoftEdgeWebview2Setup.exe";
inline constexpr const char* kRuntimeNotInstalled = "WebView2 runtime not installed";

// The text of the box the start shows for a runtime in `state`; nullptr when
// the runtime is ready and the start goes on.
const wchar_t* RuntimeBoxText(InstalledRuntime::State state);

// Finds the runtime; when it is missing or outdated asks the user, and on OK
// downloads the bootstrapper from `bootstrapperUrl` (a HeldDownload), checks
// what it says it is and its signature, runs it, waits for it and deletes
// it, then looks again. Errors: Cancel ("WebView2 runtime not installed"), a
// failed download, another product, a refused signature or a failed launch
// (each shown in the "Error" box first). An installer that fails is reported and the start goes
// on with whatever is installed then.
Result<InstalledRuntime> EnsureRuntime(const std::string& bootstrapperUrl);

// A downloaded program, saved as a new file in a new folder of its own under
// the temporary folder, then held open so that nobody can write, replace or
// delete it until it has been checked and run. Removed, with its folder, when
// this goes.
class HeldDownload {
 public:
  static Result<HeldDownload> Save(const std::string& bytes, const wchar_t* name);

  HeldDownload(HeldDownload&& other) noexcept;
  HeldDownload& operator=(HeldDownload&&) = delete;
  HeldDownload(const HeldDownload&) = delete;
  ~HeldDownload();

  const std::wstring& path() const { return path_; }
  HANDLE handle() const { return held_; }  // read access only

 private:
  HeldDownload(std::wstring folder, std::wstring path, HANDLE held)
      : folder_(std::move(folder)), path_(std::move(path)), held_(held) {}
  std::wstring folder_, path_;
  HANDLE held_ = INVALID_HANDLE_VALUE;
};

// Whether the file open as `file` (its path for messages and the provider)
// carries a valid Authenticode signature by Microsoft, chaining to a
// Microsoft root. The error says why not.
Status VerifyMicrosoftSignature(HANDLE file, const std::wstring& path);

// Whether the program open as `file` is the WebView2 runtime's bootstrapper
// by what its version resource says it is, read from the bytes held, never
// through a path. The signature covers those bytes, so once it verifies too
// the name is Microsoft's own. The error names what the program says it is.
Status VerifyBootstrapperProduct(HANDLE file);

}  // namespace kestrelon::webview2
