// The few JSON texts the tool prints for --json: strings escaped (text.h),
// objects as lines. No parsing.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "text.h"

namespace cli {

// A text field from a peer: "key":"text", and when the text is not UTF-8
// also "key_bytes":"HEX", its original bytes, so that nothing is lost.
using JsonFields = std::vector<std::pair<std::string, std::string>>;
inline void jsonText(JsonFields* fields, const std::string& key, const std::string& value) {
  fields->emplace_back(key, jsonString(value));
  if (!validUtf8(value)) fields->emplace_back(key + "_bytes", "\"" + hexBytes(value) + "\"");
}

// {"k1":v1,"k2":v2}: values already in JSON form.
inline std::string jsonObject(const JsonFields& fields) {
  std::string out = "{";
  for (size_t i = 0; i < fields.size(); ++i)
    out += (i ? "," : "") + jsonString(fields[i].first) + ":" + fields[i].second;
  return out + "}";
}

// [e1,e2]: elements already in JSON form.
inline std::string jsonArray(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]";
}

inline std::string jsonStrings(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  for (const std::string& s : items) quoted.push_back(jsonString(s));
  return jsonArray(quoted);
}

}  // namespace cli
