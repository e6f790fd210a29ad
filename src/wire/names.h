// Names that a device gives for the entries of a folder, checked before
// they become local file names. Pure: no I/O, fed from memory (the folder
// pull and the fuzz target call it).
#pragma once

#include <string>
#include <string_view>

namespace ddms {
namespace wire {

// Whether `name` is one path component that, joined to a local folder,
// names an entry of that folder and nothing else: not empty, not "." or
// "..", no '/' and no NUL. With `windowsRules` also no '\\' or ':' (a
// drive or a stream), no trailing '.' or space (Windows strips them, so
// ".. " acts as ".."), and none of the reserved device names (CON, PRN,
// AUX, NUL, COM1-COM9, LPT1-LPT9, CONIN$, CONOUT$, in any case, with or
// without an extension: "nul.txt" is the NUL device too).
bool isSafeLocalName(std::string_view name, bool windowsRules);

// The name as it may be shown: control characters, DEL and a backslash as
// \xHH, so that a name cannot act on the terminal it is printed on.
std::string escapedName(std::string_view name);

}  // namespace wire
}  // namespace ddms
