// ddms --help, ddms help [COMMAND], ddms COMMAND --help: the list of
// commands (from the registry), and a command's entry of the manual page,
// rendered from the page's own roff source (manual.h), so that the help and
// the page say the same.
#include <cstdio>
#include <cstring>
#include <sstream>

#include "cli.h"
#include "manual.h"

#ifndef DDMS_VERSION
#define DDMS_VERSION "0.0.0"
#endif

namespace cli {

namespace {

constexpr size_t kColumns = 80;

// Appends `text` to `out` in lines of at most kColumns: the first line
// starts after `used` columns already on it, the others with `indent`
// blanks. A word longer than a line gets a line of its own.
void wrap(const std::string& text, size_t used, size_t indent, std::string* out) {
  std::istringstream words(text);
  std::string word;
  size_t column = used;
  bool first = true;
  while (words >> word) {
    if (!first && column + 1 + word.size() > kColumns) {
      *out += "\n" + std::string(indent, ' ');
      column = indent;
    } else if (!first) {
      *out += ' ';
      ++column;
    }
    *out += word;
    column += word.size();
    first = false;
  }
  *out += '\n';
}

// The text of roff source: font changes dropped, escapes made characters.
// Only what the manual page uses: \fX \f(XX \- \(aq \(dq \(lq \(rq \(em \e \&
// \" .
std::string plain(const std::string& roff) {
  std::string out;
  for (size_t i = 0; i < roff.size(); ++i) {
    if (roff[i] != '\\' || i + 1 == roff.size()) {
      out += roff[i];
      continue;
    }
    const char e = roff[++i];
    if (e == 'f') {
      if (i + 1 < roff.size() && roff[i + 1] == '(') i += 2;
      ++i;
    } else if (e == '(' && i + 2 < roff.size()) {
      const std::string name = roff.substr(i + 1, 2);
      out += name == "aq" ? "'" : (name == "dq" || name == "lq" || name == "rq") ? "\"" : name == "em" ? "--" : "";
      i += 2;
    } else if (e == '"') {
      break;  // a comment to the end of the line
    } else if (e == '-' || e == '\\' || e == 'e') {
      out += e == '-' ? '-' : '\\';
    } else if (e == ' ') {
      out += ' ';
    }  // \& and the rest print nothing
  }
  return out;
}

// A macro line's arguments: words, or "quoted words" with blanks.
std::vector<std::string> macroArguments(const std::string& rest) {
  std::vector<std::string> args;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    if (i == rest.size()) break;
    std::string arg;
    if (rest[i] == '"') {
      for (++i; i < rest.size() && rest[i] != '"'; ++i) arg += rest[i];
      ++i;
    } else {
      for (; i < rest.size() && rest[i] != ' '; ++i) arg += rest[i];
    }
    args.push_back(arg);
  }
  return args;
}

// One line of the page as text: a font macro's arguments (.B and .I joined
// by blanks, .BR .BI .IR .RB .RI .IB alternating, so joined as they are),
// a text line as it is; other requests give nothing.
std::string lineText(const std::string& line) {
  if (line.empty() || (line[0] != '.' && line[0] != '\'')) return plain(line);
  const size_t space = line.find(' ');
  const std::string macro = line.substr(1, space == std::string::npos ? std::string::npos : space - 1);
  const std::vector<std::string> args =
      macroArguments(space == std::string::npos ? std::string() : line.substr(space + 1));
  std::string text;
  if (macro == "B" || macro == "I") {
    for (size_t i = 0; i < args.size(); ++i) text += (i ? " " : "") + args[i];
  } else if (macro.size() == 2 && std::strchr("BIR", macro[0]) && std::strchr("BIR", macro[1])) {
    for (const std::string& a : args) text += a;
  }
  return plain(text);
}

// An entry of the page's COMMANDS section: what .TP (and .TQ) tag, and the
// paragraph under it.
struct Entry {
  std::string tag;
  std::string body;
};

const std::vector<Entry>& manualEntries() {
  static const std::vector<Entry> entries = [] {
    std::vector<Entry> out;
    std::istringstream page{std::string(kManual)};
    std::string line;
    bool inCommands = false, tagNext = false;
    while (std::getline(page, line)) {
      if (line.rfind(".SH", 0) == 0) {
        inCommands = line == ".SH COMMANDS";
        continue;
      }
      if (!inCommands) continue;
      if (line == ".TP") {
        out.push_back(Entry());
        tagNext = true;
      } else if (line == ".TQ") {
        if (!out.empty()) out.back().tag += ", ";
        tagNext = true;
      } else if (line.rfind(".SS", 0) == 0) {
        tagNext = false;
      } else if (!out.empty() && tagNext) {
        out.back().tag += lineText(line);
        tagNext = false;
      } else if (!out.empty()) {
        const std::string text = lineText(line);
        if (!text.empty()) out.back().body += (out.back().body.empty() ? "" : " ") + text;
      }
    }
    return out;
  }();
  return entries;
}

// The forms a tag holds: "root, unroot, remount" three, "forward --list ..." one.
std::vector<std::string> tagForms(const std::string& tag) {
  std::vector<std::string> forms;
  size_t start = 0;
  for (;;) {
    const size_t comma = tag.find(", ", start);
    forms.push_back(tag.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return forms;
    start = comma + 2;
  }
}

bool names(const std::string& form, const Command& c) {
  const std::string word = form.substr(0, form.find(' '));
  std::string name = c.name;
  if (!name.empty() && name.back() == '-') return word.rfind(name.substr(0, name.size() - 1), 0) == 0;
  return word == name;
}

}  // namespace

std::vector<std::string> synopses(const Command& c) {
  std::vector<std::string> forms;
  std::istringstream lines{std::string(c.usage)};
  std::string usage;
  const std::string name = c.name;
  // A prefix command's usage is its whole synopsis (wait-for[-TRANSPORT]-STATE).
  const bool prefix = !name.empty() && name.back() == '-';
  while (std::getline(lines, usage)) forms.push_back(prefix ? usage : usage.empty() ? name : name + " " + usage);
  if (forms.empty()) forms.push_back(name);
  return forms;
}

int printHelp(std::FILE* out) {
  std::string text = std::string("ddms ") + DDMS_VERSION + ": a client for the ADB server\n\nusage: ";
  wrap("ddms [-s SERIAL|-t ID|-d|-e] [-H HOST] [-P PORT] [--verbose] COMMAND [ARGS...]", 7, 11, &text);
  text += "\ncommands:\n";
  // Synopses from column 2 (more of one on the lines after, from 6), the
  // summary from column 28, under the synopsis when that is longer.
  const size_t summaryAt = 28;
  for (const Command& c : commands()) {
    const std::vector<std::string> forms = synopses(c);
    std::string block;
    for (const std::string& form : forms) {
      block += "  ";
      wrap(form, 2, 6, &block);
    }
    const bool oneLine = block.find('\n') == block.size() - 1;
    if (oneLine && block.size() + 1 < summaryAt) {
      block.pop_back();
      block.append(summaryAt - block.size(), ' ');
    } else {
      block.append(summaryAt, ' ');
    }
    wrap(c.summary, summaryAt, summaryAt, &block);
    text += block;
  }
  text +=
      "\noptions:\n"
      "  -s SERIAL    the device with this serial (default: $ANDROID_SERIAL);\n"
      "               direct:HOST:PORT: its adbd straight, with no server\n"
      "  -t ID        the device with this transport id\n"
      "  -d           the only USB device\n"
      "  -e           the only TCP device (network or emulator)\n"
      "  -H HOST      the ADB server's host (default: $ANDROID_ADB_SERVER_ADDRESS,\n"
      "               else 127.0.0.1)\n"
      "  -P PORT      the ADB server's port (default: $ANDROID_ADB_SERVER_PORT,\n"
      "               else 5037)\n"
      "  --verbose    show the library's own diagnostic lines\n"
      "  --help       this text\n"
      "  --version    the version\n\n"
      "`ddms help COMMAND` or `ddms COMMAND --help` tells more of a command.\n"
      "The ADB server must be running (start it with `ddms start-server` or\n"
      "`adb start-server`).\n";
  std::fputs(text.c_str(), out);
  return kOk;
}

int printCommandHelp(const Command& c) {
  std::string text;
  for (const Entry& e : manualEntries()) {
    bool mine = false;
    for (const std::string& form : tagForms(e.tag)) mine = mine || names(form, c);
    if (!mine) continue;
    if (!text.empty()) text += '\n';
    // The tag as the page shows it, its continuation lines from column 2;
    // the paragraph from column 4.
    wrap(e.tag, 0, 2, &text);
    text += "    ";
    wrap(e.body, 4, 4, &text);
  }
  if (text.empty()) {
    // Every command has an entry (tests/tool/help.sh checks it); should
    // one be missing, the synopsis is still true.
    for (const std::string& form : synopses(c)) text += form + "\n";
    text += std::string("    ") + c.summary + "\n";
  }
  std::fputs(text.c_str(), stdout);
  return kOk;
}

namespace {

int runHelp(const std::vector<std::string>& args);
const Command kHelp{"help", "[COMMAND]", "the commands and options, or what COMMAND does", runHelp};
Registration reg(kHelp);

int runHelp(const std::vector<std::string>& args) {
  if (args.empty()) return printHelp(stdout);
  if (args.size() > 1) return usage(kHelp);
  const Command* c = findCommand(args[0]);
  // A prefix command's help is also found under its name, with or without
  // the last '-' (help wait-for).
  for (const Command& p : commands())
    if (!c && (args[0] == p.name || args[0] + "-" == p.name) && p.name[std::strlen(p.name) - 1] == '-') c = &p;
  if (!c) return fail("unknown command '" + args[0] + "'", "see `ddms --help`");
  return printCommandHelp(*c);
}

}  // namespace

}  // namespace cli
