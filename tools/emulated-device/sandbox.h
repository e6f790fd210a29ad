// The sandbox's file system as sync: sees it: every device path is resolved
// inside ROOT, and so is every symbolic link met on the way, whether its
// target is relative or absolute ("/sdcard/x" names ROOT/sdcard/x), so no
// path and no link leads out of ROOT. ".." at ROOT stays at ROOT.
//
// The kernel does the resolving where it has openat2 with RESOLVE_IN_ROOT;
// elsewhere (or when forced, to test it) a walk of openat calls with
// O_NOFOLLOW, one component at a time, reads each link and resolves its
// target against ROOT itself.
//
// Every call takes a device path and returns what its namesake system call
// returns (-1 or nullptr with errno set on failure). A path ending in "/"
// names what a link there points to and must be a folder, as in lstat(2).
#pragma once

#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

namespace emu {
namespace sandbox {

// Opens ROOT for every later call; force_walk uses the walk even where the
// kernel has openat2. False (errno set) when ROOT cannot be opened.
bool init(const std::string& root, bool force_walk);
// "openat2" or "walk": the resolver in use.
const char* resolver();

// open(2) of a device path. With O_NOFOLLOW the last component is not
// followed (a link there gives ELOOP, or with O_PATH the link itself).
int open(const std::string& path, int flags, mode_t mode = 0);
// stat(2) when follow, else lstat(2). Returns 0 or -1.
int stat(const std::string& path, struct stat* st, bool follow);
DIR* opendir(const std::string& path);
// Act on the last component itself, in the folder that holds it.
int unlink(const std::string& path);
int symlink(const std::string& target, const std::string& path);
int utimens_nofollow(const std::string& path, const timespec ts[2]);
// mkdir -p of the folder that holds path's last component.
bool make_parent(const std::string& path);

}  // namespace sandbox
}  // namespace emu
