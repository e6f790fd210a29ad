// The host side's other reply parsers over arbitrary bytes: forward and
// reverse lists, connect's texts, port texts.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ddms/ddms_c.h"
#include "wire/host_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65535) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const auto& f : ddms::api::parseForwardList(text))
    if (f.serial.empty() || f.local.empty() || f.remote.empty() || f.serial.find_first_of(" \t\n") != std::string::npos)
      std::abort();
  bool already = false;
  const auto st = ddms::api::parseConnectReply(text, &already);
  if (st.ok() == (st.code != DDMS_OK)) std::abort();
  if (already && !st.ok()) std::abort();
  if (!st.ok() && st.message.empty()) std::abort();
  int32_t port = -1;
  if (ddms::api::parsePortText(text, &port) && (port < 1 || port > 65535 || std::to_string(port).size() > text.size()))
    std::abort();
  return 0;
}
