#pragma once

#include <string>

#include "core/result.hpp"

namespace platform::http {

// A shared library opened at run time, from which a table of functions is
// filled. Keep leaves the library loaded for the rest of the process (the
// table points into it); otherwise it is closed again when this object ends.
class DynamicLibrary {
 public:
  // Local: the library's symbols stay out of the global namespace of the
  // process. An already loaded library (linked, or a dependency of another)
  // is shared, not loaded twice.
  explicit DynamicLibrary(std::string name);
  ~DynamicLibrary();
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // The address of a symbol of the library or of its dependencies, or null.
  [[nodiscard]] void* Find(const char* symbol) const;

  // Fills one entry of the table; a missing function is reported by Loaded.
  template <class Fn>
  void Resolve(Fn& out, const char* symbol) {
    void* address = Find(symbol);
    if (address == nullptr) {
      if (missing_.empty()) missing_ = symbol;
      return;
    }
    // The one way from dlsym's pointer to a function pointer.
    out = reinterpret_cast<Fn>(address);
  }

  // Whether the library loaded and had every function asked for. Errors:
  // "cannot load <name>: <reason>", "<name> lacks <function>" (the first one
  // missing).
  [[nodiscard]] common::Status Loaded() const;

  // Once Loaded succeeded.
  void Keep() { kept_ = true; }

 private:
  std::string name_;
  void* handle_ = nullptr;
  std::string load_error_;
  std::string missing_;
  bool kept_ = false;
};

}  // namespace platform::http
