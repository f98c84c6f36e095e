/*
 * Errors are handles to a shared node that holds the text and an optional cause. Wrapping builds a
 * new node whose text ends with the cause's text, so the chain stays searchable by identity.
 */
#include "core/error.hpp"

#include "core/result.hpp"

namespace common {

Error::Error(std::string text) : node_(std::make_shared<Node>()) { node_->text = std::move(text); }

Error::Error(std::string text, Error cause) : Error(std::move(text)) {
  node_->cause = std::make_shared<const Error>(std::move(cause));
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    // Identity is the shared node, not the text: two errors built separately from equal text do
    // not match.
    if (e->node_ == target.node_) return true;
  }
  return false;
}

Error Wrap(std::string_view context, const Error& cause) {
  std::string text(context);
  text += ": ";
  text += cause.Text();
  return Error(std::move(text), cause);
}

namespace result_detail {

void ThrowValueOfError(const Error& error) {
  throw BadResultAccess("value of a Result that holds an error: " + error.Text());
}

void ThrowErrorOfOk() { throw BadResultAccess("error of a Result that holds no error"); }

}  // namespace result_detail

}  // namespace common
