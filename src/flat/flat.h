// Internal to the library and its tests.
#pragma once

class Cddms;

namespace ddms {
// Test seam of the flat entry points: when set, it is applied to the
// temporary client object of DDMS_GetDevices (tests point it at a scripted
// server). Hidden from the shared library's exports; never set in use.
extern void (*gPrepareFlatClient)(Cddms&);
}  // namespace ddms
