// Folders that exist only in what the device says about them. "names_dir"
// lists entry names that are not one path component (some only on
// Windows), each served as a
// file or a folder whose own path holds it; "loops_dir" holds symlinks back
// to folders above them (D/loop -> ., D/sub/up -> ..), so that a client
// without inodes sees an endless tree. Nothing here touches the sandbox.
#include "hostile.h"

#include <cstdint>
#include <map>
#include <vector>

#include "common.h"
#include "compress.h"

namespace emu {
namespace {

using nlohmann::json;

enum class Kind { Dir, File, Link };

struct Node {
  Kind kind;
  std::string target;  // a link's folder, from the hostile folder's top
  uint64_t ino;
};

// Each tree keyed by the path below its top ("" is the top), as a client
// joins the names it was given. Names with '/' are keys of their own.
using Tree = std::map<std::string, Node>;

std::string climb(int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += "../";
  return s;
}

const Tree& names_tree() {
  static const Tree t = [] {
    Tree n;
    uint64_t ino = 0x5000;
    auto add = [&](const std::string& k, Kind kind) { n[k] = Node{kind, "", ino++}; };
    add("", Kind::Dir);
    add("ok_file", Kind::File);
    add("../escape_file", Kind::File);
    add("../escape_dir", Kind::Dir);
    add("../escape_dir/inner", Kind::File);
    add(climb(24) + "ABSOLUTE/PATH", Kind::File);
    add("d2/../../..", Kind::Dir);
    add("d2/../../../planted", Kind::File);
    // One component on POSIX; a device, a climb and a stripped name on Windows.
    add("nul.txt", Kind::File);
    add("..\\up", Kind::File);
    add("trail.", Kind::File);
    return n;
  }();
  return t;
}

const Tree& loops_tree() {
  static const Tree t = [] {
    Tree n;
    n[""] = Node{Kind::Dir, "", 0x6000};
    n["D"] = Node{Kind::Dir, "", 0x6001};
    n["D/f"] = Node{Kind::File, "", 0x6002};
    n["D/loop"] = Node{Kind::Link, "D", 0x6003};
    n["D/sub"] = Node{Kind::Dir, "", 0x6004};
    n["D/sub/up"] = Node{Kind::Link, "D", 0x6005};
    return n;
  }();
  return t;
}

// The node a path below the top names, through the links on its way (the
// longest key that ends a folder or a link is taken first). nullptr when
// there is none. With `follow` a final link is followed too.
const Node* resolve(const Tree& t, std::string rel, bool follow, std::string* key) {
  while (!rel.empty() && rel.back() == '/') {
    rel.pop_back();
    follow = true;  // "link/" names the folder
  }
  for (int step = 0; step < 10000; ++step) {
    auto exact = t.find(rel);
    if (exact != t.end()) {
      if (exact->second.kind == Kind::Link && follow) {
        rel = exact->second.target;
        continue;
      }
      *key = rel;
      return &exact->second;
    }
    size_t cut = rel.size();
    const Node* via = nullptr;
    std::string head;
    while ((cut = rel.rfind('/', cut - 1)) != std::string::npos && cut > 0) {
      auto it = t.find(rel.substr(0, cut));
      if (it != t.end() && it->second.kind != Kind::File) {
        via = &it->second;
        head = it->first;
        break;
      }
    }
    if (!via) return nullptr;
    const std::string rest = rel.substr(cut);  // "/..."
    rel = (via->kind == Kind::Link ? via->target : head) + rest;
  }
  return nullptr;
}

uint32_t mode_of(const Node& n) {
  switch (n.kind) {
    case Kind::Dir: return 0040755;
    case Kind::Link: return 0120777;
    case Kind::File: break;
  }
  return 0100644;
}

std::string content_of(const std::string& key) { return "hostile " + key + "\n"; }

uint64_t size_of(const Node& n, const std::string& key) {
  return n.kind == Kind::File ? content_of(key).size() : n.kind == Kind::Link ? n.target.size() : 4096;
}

constexpr uint32_t kTime = 1700000000;

bool put_v2(StreamWriter& w, const char* id, const Node* n, const std::string& key) {
  const uint32_t error = n ? 0 : 2;  // ENOENT
  return w.put(id, 4) && w.put_u32(error) && w.put_u64(n ? 0xEE : 0) && w.put_u64(n ? n->ino : 0) &&
         w.put_u32(n ? mode_of(*n) : 0) && w.put_u32(n ? 1 : 0) && w.put_u32(0) && w.put_u32(0) &&
         w.put_u64(n ? size_of(*n, key) : 0) && w.put_u64(n ? kTime : 0) && w.put_u64(n ? kTime : 0) &&
         w.put_u64(n ? kTime : 0);
}

bool put_v1(StreamWriter& w, const char* id, const Node* n, const std::string& key) {
  return w.put_id(id, n ? mode_of(*n) : 0) && w.put_u32(n ? uint32_t(size_of(*n, key)) : 0) &&
         w.put_u32(n ? kTime : 0);
}

// The folder's entries: "." and "..", then every key one name below it,
// the name being what follows "key/" (and may hold '/').
bool list(StreamWriter& w, const Tree& t, const std::string& dirKey, const Node& dir, bool v2) {
  std::vector<std::pair<std::string, const Node*>> entries{{".", &dir}, {"..", &t.at("")}};
  const std::string prefix = dirKey.empty() ? "" : dirKey + "/";
  for (const auto& [k, n] : t) {
    if (k.empty() || k.size() <= prefix.size() || k.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string name = k.substr(prefix.size());
    // A deeper key is its own folder's entry unless no key stands between.
    bool direct = true;
    for (size_t at = name.find('/'); at != std::string::npos && direct; at = name.find('/', at + 1))
      if (t.count(prefix + name.substr(0, at))) direct = false;
    if (direct) entries.push_back({name, &n});
  }
  for (const auto& [name, n] : entries) {
    const std::string key = name == "." ? dirKey : prefix + name;
    const bool ok = v2 ? put_v2(w, "DNT2", n, key) : put_v1(w, "DENT", n, key);
    if (!ok || !w.put_u32(uint32_t(name.size())) || !w.put(name.data(), name.size())) return false;
  }
  static const char zeros[72] = {};
  return w.put("DONE", 4) && w.put(zeros, v2 ? 72 : 16);
}

// A file's content in one DATA piece; with RCV2's compression flags, as
// one stream of that algorithm.
bool recv(StreamWriter& w, const Node* n, const std::string& key, uint32_t flags) {
  if (!n || n->kind != Kind::File) {
    const std::string text = "No such file or directory";
    return w.put_id("FAIL", uint32_t(text.size())) && w.put(text.data(), text.size()) && w.flush() && false;
  }
  std::string data = content_of(key);
  if (std::unique_ptr<Compressor> c = Compressor::make(flags)) {
    std::string z;
    if (!c->add(data.data(), data.size(), &z) || !c->finish(&z)) return false;
    data = std::move(z);
  }
  return w.put_id("DATA", uint32_t(data.size())) && w.put(data.data(), data.size()) && w.put_id("DONE", 0);
}

// The tree whose top holds `path`, and the path below it.
const Tree* tree_of(const json& cfg, const std::string& path, std::string* rel) {
  auto it = cfg.find("hostile_names");
  if (it == cfg.end() || !it->is_object()) return nullptr;
  for (const auto& [key, tree] : {std::pair<const char*, const Tree*>{"names_dir", &names_tree()},
                                  std::pair<const char*, const Tree*>{"loops_dir", &loops_tree()}}) {
    const std::string top = it->value(key, std::string());
    if (top.empty() || path.compare(0, top.size(), top) != 0) continue;
    if (path.size() == top.size()) {
      *rel = "";
      return tree;
    }
    if (path[top.size()] != '/') continue;
    *rel = path.substr(top.size() + 1);
    return tree;
  }
  return nullptr;
}

}  // namespace

bool serve_hostile_names(const json& cfg, const std::string& id, const std::string& path, bool stat_v2, bool ls_v2,
                         StreamWriter& w, bool* ok, uint32_t recv_flags) {
  const bool known = id == "STAT" || id == "LIST" || id == "RECV" || (stat_v2 && (id == "STA2" || id == "LST2")) ||
                     (ls_v2 && id == "LIS2");
  std::string rel;
  const Tree* t = known ? tree_of(cfg, path, &rel) : nullptr;
  if (!t) return false;
  std::string key;
  const Node* n = resolve(*t, rel, id == "STA2" || id == "LIST" || id == "LIS2" || id == "RECV", &key);
  log_event({{"kind", "sync"}, {"sync", id}, {"path", path}, {"hostile", true}, {"exists", n != nullptr}});
  if (id == "LIST" || id == "LIS2") {
    if (!n || n->kind != Kind::Dir) {
      static const char zeros[72] = {};
      *ok = w.put("DONE", 4) && w.put(zeros, id == "LIS2" ? 72 : 16);
    } else {
      *ok = list(w, *t, key, *n, id == "LIS2");
    }
  } else if (id == "RECV") {
    *ok = recv(w, n, key, recv_flags);
  } else if (id == "STAT") {
    *ok = put_v1(w, "STAT", n, key);
  } else {
    *ok = put_v2(w, id.c_str(), n, key);
  }
  return true;
}

}  // namespace emu
