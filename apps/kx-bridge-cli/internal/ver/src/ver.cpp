/*
 * Fills the version constants from macros, which the build must define.
 */
#include "bridgecli/ver/ver.hpp"

namespace bridgecli::ver {

const char* const Version = BRIDGECLI_VERSION;
const char* const Commit = BRIDGECLI_COMMIT;
const char* const BuildDate = BRIDGECLI_BUILD_DATE;

}  // namespace bridgecli::ver
