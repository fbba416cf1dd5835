// The client's filters through the Windows Filtering Platform. The types,
// constants and functions below are declared here from Microsoft's
// documentation of the management API (fwpmu.h, fwptypes.h, fwpmtypes.h:
// FWPM_SESSION0, FWPM_SUBLAYER0, FWPM_FILTER0, FWPM_FILTER_CONDITION0,
// FWP_VALUE0, the ALE layers and condition keys); the layouts are the ones
// the engine's own WFP code uses (sing-tun internal/winsys/types_windows.go).
// The functions are those of fwpuclnt.dll.
#include "platform/leak_filters.h"

#include <winsock2.h>
#include <ws2ipdef.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32_windows.h"

namespace kestrelon::platform {
namespace wfp {

struct DisplayData {
  wchar_t* name;
  wchar_t* description;
};

struct ByteBlob {
  UINT32 size;
  UINT8* data;
};

struct Session {
  GUID sessionKey;
  DisplayData displayData;
  UINT32 flags;
  UINT32 txnWaitTimeoutInMSec;
  DWORD processId;
  SID* sid;
  wchar_t* username;
  BOOL kernelMode;
};

struct Sublayer {
  GUID subLayerKey;
  DisplayData displayData;
  UINT32 flags;
  GUID* providerKey;
  ByteBlob providerData;
  UINT16 weight;
};

struct V4AddrAndMask {
  UINT32 addr;  // host byte order
  UINT32 mask;
};

struct V6AddrAndMask {
  UINT8 addr[16];
  UINT8 prefixLength;
};

// FWP_VALUE0 and FWP_CONDITION_VALUE0: a type and a union whose widest
// members are a pointer and a UINT64.
struct Value {
  UINT32 type;
  union {
    UINT8 uint8;
    UINT16 uint16;
    UINT32 uint32;
    UINT64* uint64;
    ByteBlob* byteBlob;
    V4AddrAndMask* v4AddrMask;
    V6AddrAndMask* v6AddrMask;
    void* any;
  };
};

struct Condition {
  GUID fieldKey;
  UINT32 matchType;
  Value conditionValue;
};

struct Action {
  UINT32 type;
  GUID filterType;  // or the callout key
};

struct Filter {
  GUID filterKey;
  DisplayData displayData;
  UINT32 flags;
  GUID* providerKey;
  ByteBlob providerData;
  GUID layerKey;
  GUID subLayerKey;
  Value weight;
  UINT32 numFilterConditions;
  Condition* filterCondition;
  Action action;
  union {
    UINT64 rawContext;
    GUID providerContextKey;
  };
  GUID* reserved;
  UINT64 filterId;
  Value effectiveWeight;
};

constexpr UINT32 kRpcAuthnWinNt = 10;  // RPC_C_AUTHN_WINNT
constexpr UINT32 kSessionDynamic = 0x00000001;
constexpr UINT32 kMatchEqual = 0;
constexpr UINT32 kMatchFlagsAllSet = 6;
constexpr UINT32 kUint8 = 1, kUint16 = 2, kUint32 = 3, kByteBlob = 12, kV4AddrMask = 0x100, kV6AddrMask = 0x101;
constexpr UINT32 kActionTerminating = 0x00001000;
constexpr UINT32 kActionBlock = 0x00000001 | kActionTerminating;
constexpr UINT32 kActionPermit = 0x00000002 | kActionTerminating;
constexpr UINT32 kConditionFlagIsLoopback = 0x00000001;

// Layers (FWPM_LAYER_ALE_AUTH_CONNECT_V4/V6, FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4/V6).
constexpr GUID kConnectV4 = {0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
constexpr GUID kConnectV6 = {0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
constexpr GUID kAcceptV4 = {0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}};
constexpr GUID kAcceptV6 = {0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}};
// Condition keys.
constexpr GUID kFlags = {0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};
constexpr GUID kAppId = {0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};
constexpr GUID kInterfaceIndex = {0x667fd755, 0xd695, 0x434a, {0x8a, 0xf5, 0xd3, 0x83, 0x5a, 0x12, 0x59, 0xbc}};
constexpr GUID kProtocol = {0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};
constexpr GUID kLocalPort = {0x0c1ba1af, 0x5765, 0x453f, {0xaf, 0x22, 0xa8, 0xf7, 0x91, 0xac, 0x77, 0x5b}};
constexpr GUID kRemotePort = {0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
constexpr GUID kRemoteAddress = {0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};

extern "C" {
DWORD WINAPI FwpmEngineOpen0(const wchar_t* serverName, UINT32 authnService, void* authIdentity, const Session* session,
                             HANDLE* engineHandle);
DWORD WINAPI FwpmEngineClose0(HANDLE engineHandle);
DWORD WINAPI FwpmTransactionBegin0(HANDLE engineHandle, UINT32 flags);
DWORD WINAPI FwpmTransactionCommit0(HANDLE engineHandle);
DWORD WINAPI FwpmTransactionAbort0(HANDLE engineHandle);
DWORD WINAPI FwpmSubLayerAdd0(HANDLE engineHandle, const Sublayer* subLayer, void* sd);
DWORD WINAPI FwpmFilterAdd0(HANDLE engineHandle, const Filter* filter, void* sd, UINT64* id);
DWORD WINAPI FwpmFilterDeleteById0(HANDLE engineHandle, UINT64 id);
DWORD WINAPI FwpmGetAppIdFromFileName0(const wchar_t* fileName, ByteBlob** appId);
void WINAPI FwpmFreeMemory0(void** p);
}

}  // namespace wfp

namespace {

// The client's sublayer, at the highest weight, so it is weighed before the
// sublayers of other programs: across sublayers a block wins over a permit
// unless a higher sublayer's permit takes away the right to block (the
// engine's permit for itself does, for itself only).
constexpr GUID kSublayer = {0x6b3f9c5e, 0x2d1a, 0x4f7e, {0x9a, 0x41, 0x3c, 0x58, 0xe2, 0x0d, 0x71, 0xb6}};

Status Failed(const char* call, DWORD code) {
  return Status::Error(std::string("WFP ") + call + ": " + win32::ErrorText(code));
}

const GUID& LayerKey(FilterLayer layer) {
  switch (layer) {
    case FilterLayer::kConnectV4: return wfp::kConnectV4;
    case FilterLayer::kConnectV6: return wfp::kConnectV6;
    case FilterLayer::kAcceptV4: return wfp::kAcceptV4;
    case FilterLayer::kAcceptV6: return wfp::kAcceptV6;
  }
  return wfp::kConnectV4;
}

// WFP reads the member of a value's union that its type names.
wfp::Value Uint8Value(UINT8 n) {
  wfp::Value v{};
  v.type = wfp::kUint8;
  v.uint8 = n;
  return v;
}

wfp::Value Uint16Value(UINT16 n) {
  wfp::Value v{};
  v.type = wfp::kUint16;
  v.uint16 = n;
  return v;
}

wfp::Value Uint32Value(UINT32 n) {
  wfp::Value v{};
  v.type = wfp::kUint32;
  v.uint32 = n;
  return v;
}

wfp::Value BlobValue(wfp::ByteBlob* blob) {
  wfp::Value v{};
  v.type = wfp::kByteBlob;
  v.byteBlob = blob;
  return v;
}

// Everything one filter's conditions point at, kept alive until it is added.
struct Conditions {
  std::vector<wfp::Condition> list;
  wfp::V4AddrAndMask v4{};
  wfp::V6AddrAndMask v6{};

  void Add(const GUID& key, UINT32 match, wfp::Value value) { list.push_back({key, match, value}); }
};

}  // namespace

LeakFilters::~LeakFilters() { Remove(); }

void LeakFilters::Remove() {
  if (engine_ == nullptr) return;
  // Closing the dynamic session removes its sublayer and filters.
  wfp::FwpmEngineClose0(static_cast<HANDLE>(engine_));
  engine_ = nullptr;
  ids_.clear();
}

Status LeakFilters::Apply(const std::vector<FilterRule>& rules, const std::string& engineProgram) {
  if (rules.empty()) return Status::Error("WFP: no filters to apply");
  // The session first: where there is no filtering platform (wine) it is
  // refused here, before any call that such a system may not even carry.
  const bool fresh = engine_ == nullptr;
  if (fresh) {
    wfp::Session session{};
    session.flags = wfp::kSessionDynamic;
    HANDLE h = nullptr;
    if (DWORD e = wfp::FwpmEngineOpen0(nullptr, wfp::kRpcAuthnWinNt, nullptr, &session, &h); e != ERROR_SUCCESS)
      return Failed("FwpmEngineOpen0", e);
    engine_ = h;
  }
  HANDLE engine = static_cast<HANDLE>(engine_);
  wfp::ByteBlob* appId = nullptr;
  if (DWORD e = wfp::FwpmGetAppIdFromFileName0(win32::Wide(engineProgram).c_str(), &appId); e != ERROR_SUCCESS) {
    if (fresh) Remove();
    return Failed("FwpmGetAppIdFromFileName0", e);
  }
  struct FreeAppId {
    wfp::ByteBlob*& blob;
    ~FreeAppId() {
      if (blob != nullptr) wfp::FwpmFreeMemory0(reinterpret_cast<void**>(&blob));
    }
  } freeAppId{appId};
  if (DWORD e = wfp::FwpmTransactionBegin0(engine, 0); e != ERROR_SUCCESS) {
    if (fresh) Remove();
    return Failed("FwpmTransactionBegin0", e);
  }
  auto abort = [&](const char* call, DWORD e) {
    wfp::FwpmTransactionAbort0(engine);
    if (fresh) Remove();
    return Failed(call, e);
  };
  if (fresh) {
    std::wstring name = L"Kestrelon";
    wfp::Sublayer sub{};
    sub.subLayerKey = kSublayer;
    sub.displayData.name = name.data();
    sub.weight = 0xFFFF;
    if (DWORD e = wfp::FwpmSubLayerAdd0(engine, &sub, nullptr); e != ERROR_SUCCESS) return abort("FwpmSubLayerAdd0", e);
  }
  for (UINT64 id : ids_)
    if (DWORD e = wfp::FwpmFilterDeleteById0(engine, id); e != ERROR_SUCCESS) return abort("FwpmFilterDeleteById0", e);

  std::vector<UINT64> added;
  for (const FilterRule& rule : rules) {
    Conditions c;
    if (rule.loopback) c.Add(wfp::kFlags, wfp::kMatchFlagsAllSet, Uint32Value(wfp::kConditionFlagIsLoopback));
    if (rule.engineProgram) c.Add(wfp::kAppId, wfp::kMatchEqual, BlobValue(appId));
    if (rule.interfaceIndex) c.Add(wfp::kInterfaceIndex, wfp::kMatchEqual, Uint32Value(*rule.interfaceIndex));
    if (rule.protocol) c.Add(wfp::kProtocol, wfp::kMatchEqual, Uint8Value(*rule.protocol));
    if (rule.localPort) c.Add(wfp::kLocalPort, wfp::kMatchEqual, Uint16Value(*rule.localPort));
    if (rule.remotePort) c.Add(wfp::kRemotePort, wfp::kMatchEqual, Uint16Value(*rule.remotePort));
    if (rule.remote) {
      const IpPrefix& p = *rule.remote;
      wfp::Value v{};
      if (p.v6) {
        std::memcpy(c.v6.addr, p.bytes.data(), 16);
        c.v6.prefixLength = static_cast<UINT8>(p.bits);
        v.type = wfp::kV6AddrMask;
        v.v6AddrMask = &c.v6;
      } else {
        c.v4.addr = (UINT32{p.bytes[0]} << 24) | (UINT32{p.bytes[1]} << 16) | (UINT32{p.bytes[2]} << 8) | p.bytes[3];
        c.v4.mask = p.bits == 0 ? 0 : ~UINT32{0} << (32 - p.bits);
        v.type = wfp::kV4AddrMask;
        v.v4AddrMask = &c.v4;
      }
      c.Add(wfp::kRemoteAddress, wfp::kMatchEqual, v);
    }
    std::wstring name = win32::Wide(rule.name);
    wfp::Filter f{};
    f.displayData.name = name.data();
    f.layerKey = LayerKey(rule.layer);
    f.subLayerKey = kSublayer;
    f.weight.type = wfp::kUint8;
    f.weight.uint8 = rule.weight;
    f.numFilterConditions = static_cast<UINT32>(c.list.size());
    f.filterCondition = c.list.empty() ? nullptr : c.list.data();
    f.action.type = rule.action == FilterAction::kPermit ? wfp::kActionPermit : wfp::kActionBlock;
    UINT64 id = 0;
    if (DWORD e = wfp::FwpmFilterAdd0(engine, &f, nullptr, &id); e != ERROR_SUCCESS) return abort("FwpmFilterAdd0", e);
    added.push_back(id);
  }
  if (DWORD e = wfp::FwpmTransactionCommit0(engine); e != ERROR_SUCCESS) {
    if (fresh) Remove();
    return Failed("FwpmTransactionCommit0", e);
  }
  ids_ = std::move(added);
  return Status::OK();
}

namespace {

// The adapters that are up, in one buffer; empty when the system says no.
std::vector<unsigned char> Adapters() {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  // The list may grow between the call that sizes it and the one that fills it.
  for (int attempt = 0; attempt < 4; ++attempt) {
    buffer.resize(size);
    ULONG e = GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                                   reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    if (e == ERROR_SUCCESS) return buffer;
    if (e != ERROR_BUFFER_OVERFLOW) break;
  }
  return {};
}

bool NameMatches(const std::string& name, const std::string& pattern) {
  if (!pattern.empty() && pattern.back() == '*')
    return name.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  return name == pattern;
}

}  // namespace

std::vector<std::uint32_t> InterfaceIndexes(const std::vector<std::string>& names) {
  std::vector<std::uint32_t> found;
  std::vector<unsigned char> buffer = Adapters();
  if (buffer.empty()) return found;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
    if (a->FriendlyName == nullptr) continue;
    const std::string name = win32::Utf8(a->FriendlyName);
    if (std::none_of(names.begin(), names.end(), [&](const std::string& p) { return NameMatches(name, p); }))
      continue;
    // An adapter without IPv4 has no IPv4 index, and the other way round.
    for (std::uint32_t index : {static_cast<std::uint32_t>(a->IfIndex), static_cast<std::uint32_t>(a->Ipv6IfIndex)})
      if (index != 0 && std::find(found.begin(), found.end(), index) == found.end()) found.push_back(index);
  }
  return found;
}

std::vector<IpPrefix> LocalSubnets(const std::vector<std::uint32_t>& except) {
  std::vector<IpPrefix> subnets;
  std::vector<unsigned char> buffer = Adapters();
  if (buffer.empty()) return subnets;
  auto excepted = [&](std::uint32_t index) { return std::find(except.begin(), except.end(), index) != except.end(); };
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    if (excepted(a->IfIndex) || excepted(a->Ipv6IfIndex)) continue;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa == nullptr) continue;
      IpPrefix p;
      p.bits = u->OnLinkPrefixLength;
      if (sa->sa_family == AF_INET) {
        std::memcpy(p.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
        if (p.bits > 32) continue;
      } else if (sa->sa_family == AF_INET6) {
        p.v6 = true;
        std::memcpy(p.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
        if (p.bits > 128) continue;
      } else {
        continue;
      }
      // The prefix, not the card's own address within it.
      for (int bit = p.bits; bit < (p.v6 ? 128 : 32); ++bit) p.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80 >> (bit % 8)));
      if (std::find(subnets.begin(), subnets.end(), p) == subnets.end()) subnets.push_back(p);
    }
  }
  return subnets;
}

}  // namespace kestrelon::platform
