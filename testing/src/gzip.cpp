/*
 * Compresses a whole buffer in memory with a single zlib deflate call and returns it as one
 * complete gzip stream, or throws std::runtime_error.
 */
#include "testsupport/gzip.hpp"

#include <zlib.h>

#include <stdexcept>

namespace testsupport {

std::string Gzip(std::string_view bytes) {
  z_stream zs{};
  // 16 + window bits: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("gzip: deflateInit2 failed");
  }
  // Z_FINISH completes in one call only if all the output fits, so the buffer gets deflateBound's
  // worst case up front.
  std::string out(deflateBound(&zs, static_cast<uLong>(bytes.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int r = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (r != Z_STREAM_END) throw std::runtime_error("gzip: deflate did not finish");
  return out;
}

}  // namespace testsupport
