// The token file that the client tools share, read by both readers: what
// either accepts is a token of the agreed forms with no control byte in it
// (the strict reader: no blank either), writing it and reading it again gives it back, and the
// two readers agree on a token of the strict forms.

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/token_format.hpp"
#include "corvane_access/corvane_access.hpp"
#include "fuzz/check.hpp"
#include "fuzz/scratch.hpp"
#include "kxsdk/filetoken.hpp"

namespace {

// No control byte; with `blanks`, no space either.
bool Clean(const std::string& token, bool blanks) {
  for (char c : token) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || (blanks && u == 0x20)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace token = common::token;
  const auto text = fuzz::AsText(data, size);

  // The format checks on their own.
  FUZZ_CHECK(!token::IsDotted(text) || token::ContainsDotted(text));
  FUZZ_CHECK(!token::IsPlain(text) || !token::ContainsDotted(text));
  FUZZ_CHECK(token::ContainsDotted(text) == token::ContainsDotted(" " + std::string(text) + " "));
  FUZZ_CHECK(token::ContainsDotted(text) ==
             (kxsdk::filetoken::IsValid(text) && !token::IsPlain(text)));

  const std::string file = fuzz::ScratchPath("token");
  fuzz::WriteFile(file, text);

  const kxsdk::filetoken::FileToken sdk(file);
  auto read = sdk.Read();
  if (read.ok()) {
    // A dotted token may sit inside other text, which then comes along.
    FUZZ_CHECK(!read->empty() && Clean(*read, false) && kxsdk::filetoken::IsValid(*read));
    const kxsdk::filetoken::FileToken written(fuzz::ScratchPath("written"));
    FUZZ_CHECK(written.Write(*read).ok());
    auto again = written.Read();
    FUZZ_CHECK(again.ok() && *again == *read);
  }

  std::string access;
  try {
    access = corvane_access::read_token(file);
  } catch (const std::runtime_error& e) {
    // The message never holds the token.
    FUZZ_CHECK(std::string(e.what()) ==
               "Malformed token in '" + file + "': token does not match expected formats");
    return 0;
  }
  FUZZ_CHECK(access.empty() || token::IsDotted(access) || token::IsPlain(access));
  FUZZ_CHECK(Clean(access, true));
  if (read.ok() && (token::IsDotted(*read) || token::IsPlain(*read))) {
    FUZZ_CHECK(access == *read);
  }
  return 0;
}
