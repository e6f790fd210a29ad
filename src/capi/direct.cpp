// ddms_direct_crypto(): whether this build has the direct transport, and
// through which crypto library.
#include "api/transport/keys.h"
#include "ddms/ddms_c.h"

extern "C" const char* ddms_direct_crypto(void) { return ddms::api::transport::cryptoLibrary(); }
