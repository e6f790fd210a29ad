#include "wire/package_output.h"

#include <cstdint>

namespace ddms {
namespace api {

namespace {

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Calls f(line) for each line (without its '\n') until f returns true.
template <class F>
void eachLine(std::string_view text, F f) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    if (f(line) || nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

Verdict failureOf(std::string_view line) {
  Verdict v;
  std::string_view rest = trim(line.substr(7));  // after "Failure"
  const size_t close = rest.rfind(']');
  if (rest.empty() || rest.front() != '[' || close == std::string_view::npos) {
    v.text = std::string(trim(line));
    return v;
  }
  // The code ends at the first ':' or ']'; the text runs to the last ']',
  // since texts may hold brackets ("vmdl[1].tmp").
  const std::string_view inside = rest.substr(1, close - 1);
  const size_t end = rest.find_first_of(":]", 1) - 1;
  v.code = std::string(trim(inside.substr(0, end)));
  if (end < inside.size() && inside[end] == ':') v.text = std::string(trim(inside.substr(end + 1)));
  return v;
}

bool parseDecimal(std::string_view digits, int64_t* out) {
  if (digits.empty() || digits.size() > 19) return false;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > static_cast<uint64_t>(INT64_MAX)) return false;
  *out = static_cast<int64_t>(v);
  return true;
}

}  // namespace

Verdict parseVerdict(std::string_view output) {
  Verdict v;
  bool found = false;
  std::string firstText;
  eachLine(output, [&](std::string_view line) {
    line = trim(line);
    if (startsWith(line, "Success")) {
      v = Verdict();
      v.success = true;
      return found = true;
    }
    if (startsWith(line, "Failure")) {
      v = failureOf(line);
      return found = true;
    }
    if (firstText.empty() && !line.empty()) firstText = std::string(line);
    return false;
  });
  if (!found) v.text = firstText;
  return v;
}

bool parseSessionId(std::string_view output, int64_t* id) {
  bool ok = false;
  eachLine(output, [&](std::string_view line) {
    line = trim(line);
    if (!startsWith(line, "Success")) return false;
    const size_t open = line.rfind('[');
    const size_t close = line.rfind(']');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
    int64_t v = 0;
    if (!parseDecimal(line.substr(open + 1, close - open - 1), &v) || v == 0) return false;
    *id = v;
    return ok = true;
  });
  return ok;
}

std::vector<PackageEntry> parsePackageList(std::string_view output, bool withPaths) {
  std::vector<PackageEntry> out;
  // The package manager ends every line; a last line without its end was cut
  // short ("package:com.example.app" of "package:com.example.app2").
  output = output.substr(0, output.rfind('\n') + 1);
  eachLine(output, [&](std::string_view line) {
    line = trim(line);
    if (!startsWith(line, "package:")) return false;
    line.remove_prefix(8);
    const size_t blank = line.find(' ');
    std::string_view head = line.substr(0, blank);
    PackageEntry e;
    const size_t eq = head.rfind('=');
    if (withPaths && eq == std::string_view::npos) return false;
    if (eq != std::string_view::npos) {
      if (withPaths) e.path = std::string(head.substr(0, eq));
      head.remove_prefix(eq + 1);
    }
    if (head.empty()) return false;
    e.name = std::string(head);
    std::string_view rest = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
    // The other fields are blank-separated "key:value" words.
    while (!rest.empty()) {
      const size_t b = rest.find(' ');
      const std::string_view word = rest.substr(0, b);
      if (startsWith(word, "versionCode:")) parseDecimal(word.substr(12), &e.versionCode);
      if (b == std::string_view::npos) break;
      rest.remove_prefix(b + 1);
    }
    out.push_back(std::move(e));
    return false;
  });
  return out;
}

}  // namespace api
}  // namespace ddms
