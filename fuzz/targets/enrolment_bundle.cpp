// The enrolment bundle: the input is the bundle's JSON. Gzipped into a file
// it reads as the JSON decodes and checks; each header holds the value the
// document gives it. The input is also read as the file itself.
#include <zlib.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "bridgecli/bundle/bundle.hpp"
#include "fuzz/check.hpp"
#include "fuzz/scratch.hpp"

namespace {

std::string Gzip(std::string_view text) {
  z_stream zs{};
  FUZZ_CHECK(deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) ==
             Z_OK);
  std::string out(deflateBound(&zs, static_cast<uLong>(text.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  FUZZ_CHECK(deflate(&zs, Z_FINISH) == Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bridgecli::bundle;
  const auto text = fuzz::AsText(data, size);

  const std::string file = fuzz::ScratchPath("bundle.gz");
  fuzz::WriteFile(file, text);
  (void)Extract(file);

  auto decoded = Decode(std::string(text));
  fuzz::WriteFile(file, Gzip(text));
  auto extracted = Extract(file);
  if (!decoded.ok()) {
    FUZZ_CHECK(!extracted.ok());
    return 0;
  }
  const auto valid = Validate(*decoded);
  FUZZ_CHECK(extracted.ok() == valid.ok());
  if (extracted.ok()) {
    FUZZ_CHECK(extracted->ClientID == decoded->ClientID && extracted->Headers == decoded->Headers);
  }
  if (decoded->Headers) {
    // The first value of the document is what was read.
    nlohmann::json doc;
    std::istringstream in{std::string(text)};
    in >> doc;
    const auto& headers = doc.at("headers");
    FUZZ_CHECK(decoded->Headers->size() == headers.size());
    for (const auto& [name, value] : *decoded->Headers) {
      const auto& given = headers.at(name);
      FUZZ_CHECK(given.is_null() ? value.empty() : value == given.get<std::string>());
    }
  }
  return 0;
}
