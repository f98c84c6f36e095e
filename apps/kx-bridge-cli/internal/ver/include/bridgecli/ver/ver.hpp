#pragma once

// The build's version values, each set as a text with its own double quotes.
namespace bridgecli::ver {

extern const char* const Version;
extern const char* const Commit;
extern const char* const BuildDate;

}  // namespace bridgecli::ver
