#pragma once

#include "core/context.hpp"
#include "platform/http/client.hpp"

namespace bridge::command {

// Whether a failed request got as far as the network (or was cut off by the
// end of ctx): then another attempt may succeed. A refusal before anything
// was sent (a URL or header the client will not use) never can.
inline bool Sent(const common::Context& ctx, const common::Error& err) {
  return err.As<platform::http::TransferError>() != nullptr || ctx.Done() ||
         err.Is(common::Canceled()) || err.Is(common::DeadlineExceeded());
}

}  // namespace bridge::command
