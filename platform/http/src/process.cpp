/*
 * Sets the variable that tells GnuTLS not to initialise itself on load.
 */
#include "platform/http/process.hpp"

#include <cstdlib>

namespace platform::http {

// The last 0 leaves a value already set unchanged.
void SkipUnusedTlsSetUp() { ::setenv("GNUTLS_NO_IMPLICIT_INIT", "1", 0); }

}  // namespace platform::http
