// Words for the Windows system error numbers that the local file functions
// report on every platform.
#include <string>

#include "platform/platform.h"

namespace ddms {
namespace platform {

std::string systemErrorText(int code) {
  switch (code) {
    case 1: return "not a regular file";
    case 2: return "no such file or directory";
    case 3: return "no such folder";
    case 4: return "too many open files";
    case 5: return "access denied";
    case 8: return "out of memory";
    case 19: return "read-only file system";
    case 30: return "input/output error";
    case 32: return "the file is in use by another process";
    case 80: return "the file exists";
    case 87: return "invalid parameter";
    case 112: return "no space left on the disk";
    case 123: return "invalid file name";
    case 145: return "the folder is not empty";
    case 206: return "the file name is too long";
    case 267: return "not a folder";
    case 681: return "a symbolic link is in the way (not followed)";
    case 1921: return "too many levels of symbolic links";
    default: return "system error " + std::to_string(code);
  }
}

}  // namespace platform
}  // namespace ddms
