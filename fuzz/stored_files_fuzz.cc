// settings.json and state.json come from disk and may hold anything: decoding
// never crashes, and whatever settings decode are written back in a form that
// decodes to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store/settings.h"
#include "store/state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kestrelon::store::Settings s;
  kestrelon::store::decodeSettings(text, s);
  kestrelon::store::Settings back;
  kestrelon::store::decodeSettings(kestrelon::store::encodeSettings(s), back);
  if (!(back == s)) std::abort();

  auto state = kestrelon::store::decodeState(text);
  if (state.ok()) {
    auto again = kestrelon::store::decodeState(kestrelon::store::encodeState(*state));
    if (!again.ok() || !(*again == *state)) std::abort();
  }
  return 0;
}
