// The package information parser on any bytes: it must never crash, and
// whatever it accepts must render to a text that parses back to the same
// record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/format/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = kuv::readPackageInfo(text);
  if (!parsed) return 0;
  auto again = kuv::readPackageInfo(kuv::createInfoFile(*parsed));
  if (!again || !(*again == *parsed)) std::abort();
  return 0;
}
