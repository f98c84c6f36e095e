#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace common {

// An error value: a text plus the error it wraps, if any. Copies share
// identity, so a sentinel (a global Error) can be found again in a chain with
// Is(). Errors may carry a typed detail that callers retrieve with As<T>().
class Error {
 public:
  explicit Error(std::string text);
  // `text` is the complete message; `cause` is kept for Is() and As().
  Error(std::string text, Error cause);

  template <class T>
  static Error WithDetail(std::string text, T detail) {
    Error e(std::move(text));
    e.node_->detail = std::move(detail);
    return e;
  }

  [[nodiscard]] const std::string& Text() const { return node_->text; }
  [[nodiscard]] const Error* Cause() const { return node_->cause.get(); }

  // True when this error or one it wraps is `target` (the same value).
  [[nodiscard]] bool Is(const Error& target) const;

  // The first detail of type T in the chain, or nullptr.
  template <class T>
  [[nodiscard]] const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (const T* d = std::any_cast<T>(&e->node_->detail)) return d;
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Error> cause;
    std::any detail;
  };
  std::shared_ptr<Node> node_;
};

// "context: cause", keeping the cause.
[[nodiscard]] Error Wrap(std::string_view context, const Error& cause);

}  // namespace common
