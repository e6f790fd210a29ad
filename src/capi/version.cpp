// ddms_version(): the version this library was built as, so a program can
// tell which shared library it loaded from the headers it was compiled with.
#include "ddms/version.h"

extern "C" const char* ddms_version(void) { return DDMS_VERSION_STRING; }
