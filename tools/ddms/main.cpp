// ddms: a command-line client for the ADB server at 127.0.0.1:5037.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>

#include "cli.h"

#ifdef _WIN32
#include <io.h>
#define dup _dup
#define dup2 _dup2
#define fileno _fileno
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#ifndef DDMS_VERSION
#define DDMS_VERSION "0.0.0"
#endif

namespace cli {

bool gVerbose = false;

Globals& globals() {
  static Globals g;
  return g;
}

ddms::Result<ddms::Client> openClient() {
  auto client = ddms::Client::open(globals().host, globals().port);
  if (!client) failError("connecting", client.error());
  return client;
}

int failError(const std::string& what, const ddms::Error& error) {
  std::string hint;
  switch (error.code) {
    case DDMS_E_NO_SERVER:
      hint = "start it with `ddms start-server` (or `adb start-server`) and try again";
      break;
    case DDMS_E_DEVICE_NOT_FOUND:
      hint = "see the attached devices with `ddms devices`";
      break;
    case DDMS_E_MORE_THAN_ONE_DEVICE:
      hint = "pick one with -s SERIAL (see `ddms devices`), -d (USB) or -e (TCP)";
      break;
    case DDMS_E_DEVICE_OFFLINE:
      hint = "reconnect the device, or wait until `ddms devices` lists it as \"device\"";
      break;
    case DDMS_E_DEVICE_UNAUTHORIZED:
      hint = "allow USB debugging for this computer on the device's screen";
      break;
    case DDMS_E_NOT_SUPPORTED:
      hint = "the device is too old for this; see `ddms features`";
      break;
    case DDMS_E_BAD_ADDRESS:
      hint = "check -H, ANDROID_ADB_SERVER_ADDRESS or ADB_SERVER_SOCKET";
      break;
    default:
      break;
  }
  return fail(withHint(what + ": " + (error.message.empty() ? ddms_error_text(error.code) : error.message), hint));
}

std::string withHint(std::string text, const std::string& hint) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (hint.empty()) return text;
  const bool lines = text.find('\n') != std::string::npos;
  if (!lines && (text.empty() || std::strchr(".!?", text.back()) == nullptr)) return text + "; " + hint;
  // A text of sentences (a server's lines end so) gets the hint as one more.
  std::string sentence = hint;
  sentence[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(sentence[0])));
  if (std::strchr(".!?", sentence.back()) == nullptr) sentence += '.';
  if (std::strchr(".!?", text.back()) == nullptr) text += '.';
  return text + (lines ? "\n" : " ") + sentence;
}

namespace {
std::vector<Command>& registry() {
  static std::vector<Command> r;
  return r;
}

}  // namespace

Registration::Registration(const Command& c) { registry().push_back(c); }

const std::vector<Command>& commands() {
  std::vector<Command>& r = registry();
  static bool sorted = false;
  if (!sorted) {
    std::sort(r.begin(), r.end(), [](const Command& a, const Command& b) { return std::strcmp(a.name, b.name) < 0; });
    sorted = true;
  }
  return r;
}

const Command* findCommand(const std::string& word) {
  for (const Command& c : commands())
    if (word == c.name) return &c;
  // A name ending in '-' stands for every word it starts (wait-for-STATE).
  for (const Command& c : commands()) {
    const size_t n = std::strlen(c.name);
    if (n > 0 && c.name[n - 1] == '-' && word.size() > n && word.compare(0, n, c.name) == 0) return &c;
  }
  return nullptr;
}

int runCommand(const std::vector<std::string>& args) {
  const Command* c = findCommand(args[0]);
  if (!c) {
    std::fprintf(stderr, "ddms: unknown command '%s'; see `ddms --help`\n", args[0].c_str());
    return kUsage;
  }
  if (args.size() > 1 && (args[1] == "--help" || args[1] == "-h")) return printCommandHelp(*c);
  const bool prefix = c->name[std::strlen(c->name) - 1] == '-';
  return c->run(std::vector<std::string>(args.begin() + (prefix ? 0 : 1), args.end()));
}

int printVersion() {
  std::printf("ddms %s\n", DDMS_VERSION);
  // The compressed sync's algorithms this build has, in the order a
  // transfer prefers them.
  std::string in;
  for (auto [c, name] : {std::pair{ddms::Compression::Zstd, "zstd"}, std::pair{ddms::Compression::Lz4, "lz4"},
                         std::pair{ddms::Compression::Brotli, "brotli"}})
    if (ddms::compressionBuiltIn(c)) in += std::string(in.empty() ? "" : ", ") + name;
  std::printf("compression: %s\n", in.empty() ? "none" : in.c_str());
  // Whether -s direct:HOST:PORT works, and what signs with the adb key.
  const char* crypto = ddms_direct_crypto();
  std::printf("direct transport: %s\n", crypto ? crypto : "none");
  return kOk;
}

int usage(const Command& c) {
  const char* lead = "ddms: usage:";
  for (const std::string& form : synopses(c)) {
    std::fprintf(stderr, "%s ddms %s\n", lead, form.c_str());
    lead = "            ";
  }
  return kUsage;
}

int operands(const Command& c, const std::vector<std::string>& args, const std::function<bool(const std::string&)>& flag,
             std::vector<std::string>* out) {
  bool flags = true;
  for (const std::string& a : args) {
    if (flags && a == "--") {
      flags = false;
    } else if (flags && a.size() > 1 && a[0] == '-') {
      if (!flag(a)) {
        std::fprintf(stderr, "ddms: %s: unknown option %s\n", c.name, a.c_str());
        return usage(c);
      }
    } else {
      out->push_back(a);
    }
  }
  return 0;
}

int fail(const std::string& what, const std::string& hint) {
  // Line ends stay: a server's failure text is often several sentences on
  // lines of their own. Every other control character is escaped.
  if (hint.empty())
    std::fprintf(stderr, "ddms: %s\n", shownLines(what).c_str());
  else
    std::fprintf(stderr, "ddms: %s; %s\n", shownLines(what).c_str(), shownLines(hint).c_str());
  return kFailed;
}

std::string describe(long code) {
  static const std::map<uint32_t, const char*> kNames = {
      {0x80070057u, "invalid argument or refused request"},
      {0x80070005u, "refused by the server or device"},
      {0x80004005u, "failed"},
      {0x80004001u, "not implemented"},
      {0x8007000Eu, "too long or out of memory"},
      {0x80004004u, "gave up waiting"},
      {0x80072746u, "connection broken or reply cut short"},
      {0x8007274Cu, "timed out connecting"},
      {0x8007274Du, "connection refused"},
      {0x80070002u, "file not found"},
      {0x80070003u, "path not found"},
      {0x80072728u, "too many open files"},
  };
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(static_cast<uint32_t>(code)));
  auto it = kNames.find(static_cast<uint32_t>(code));
  return it == kNames.end() ? std::string(hex) : std::string(hex) + " (" + it->second + ")";
}

int failCall(const std::string& what, long code) {
  const uint32_t c = static_cast<uint32_t>(code);
  if (c == 0x8007274Du || c == 0x8007274Cu)
    return fail(what + ": cannot reach the ADB server at 127.0.0.1:5037 (" + describe(code) + ")",
                "start it with `adb start-server` and try again");
  if (c == 0x80072728u)
    return fail(what + ": cannot create a socket (" + describe(code) + ")",
                "raise the limit of open files (`ulimit -n`) and try again");
  if (c == 0x80070005u)
    return fail(what + ": refused (" + describe(code) + ")",
                "check the serial with `ddms devices` and that the device is online");
  return fail(what + ": " + describe(code));
}

QuietStderr::QuietStderr() : saved_(-1) {
  if (gVerbose) return;
  std::fflush(stderr);
  saved_ = dup(fileno(stderr));
#ifdef _WIN32
  FILE* null = std::fopen("NUL", "w");
#else
  FILE* null = std::fopen("/dev/null", "w");
#endif
  if (null) {
    dup2(fileno(null), fileno(stderr));
    std::fclose(null);
  }
}

QuietStderr::~QuietStderr() {
  if (saved_ < 0) return;
  std::fflush(stderr);
  dup2(saved_, fileno(stderr));
#ifdef _WIN32
  _close(saved_);
#else
  ::close(saved_);
#endif
}

bool parseInt(const std::string& text, int* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0' || v < -2147483647L - 1 || v > 2147483647L) return false;
  *value = static_cast<int>(v);
  return true;
}

}  // namespace cli

int main(int argc, char** argv) {
#ifdef _WIN32
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  cli::Globals& g = cli::globals();
  if (const char* serial = std::getenv("ANDROID_SERIAL"); serial && *serial) g.device = ddms::Device::serial(serial);
  // Takes the value of an option given as "-s VALUE" or "-sVALUE".
  auto value = [&](std::string* out) {
    if (args[0].size() > 2) {
      *out = args[0].substr(2);
      args.erase(args.begin());
      return true;
    }
    if (args.size() < 2) return false;
    *out = args[1];
    args.erase(args.begin(), args.begin() + 2);
    return true;
  };
  while (!args.empty() && args[0].size() > 1 && args[0][0] == '-') {
    const std::string a = args[0];
    if (a == "--help" || a == "-h") return cli::printHelp(stdout);
    if (a == "--version") return cli::printVersion();
    if (a == "--verbose" || a == "-v") {
      cli::gVerbose = true;
      args.erase(args.begin());
      continue;
    }
    if (a == "-d" || a == "-e") {
      g.device = a == "-d" ? ddms::Device::usb() : ddms::Device::local();
      args.erase(args.begin());
      continue;
    }
    std::string v;
    const char opt = a[1];
    if (a.size() >= 2 && (opt == 's' || opt == 't' || opt == 'H' || opt == 'P') && (a.size() == 2 || a[1] != '-')) {
      if (!value(&v) || v.empty()) {
        std::fprintf(stderr, "ddms: -%c needs a value; see `ddms --help`\n", opt);
        return cli::kUsage;
      }
      int n = 0;
      if (opt == 's') {
        g.device = ddms::Device::serial(v);
      } else if (opt == 'H') {
        g.host = v;
      } else if (!cli::parseInt(v, &n) || n <= 0 || (opt == 'P' && n > 65535)) {
        std::fprintf(stderr, "ddms: -%c %s: not a %s\n", opt, v.c_str(), opt == 'P' ? "port (1-65535)" : "transport id");
        return cli::kUsage;
      } else if (opt == 't') {
        g.device = ddms::Device::transportId(n);
      } else {
        g.port = n;
      }
      continue;
    }
    std::fprintf(stderr, "ddms: unknown option %s; see `ddms --help`\n", a.c_str());
    return cli::kUsage;
  }
  if (args.empty()) {
    cli::printHelp(stdout);  // as adb: the help, and the status of a usage error
    return cli::kUsage;
  }
  return cli::runCommand(args);
}
