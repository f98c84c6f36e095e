/*
 * Opens a library when the object is built, looks symbols up through its handle, and holds back
 * any failure until Loaded turns it into an error.
 */
#include "dynamic_library.hpp"

#include <dlfcn.h>

namespace platform::http {

DynamicLibrary::DynamicLibrary(std::string name) : name_(std::move(name)) {
  handle_ = ::dlopen(name_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    // dlerror gives up its message only once, so the text is copied here.
    const char* reason = ::dlerror();
    load_error_ = reason != nullptr ? reason : "unknown reason";
  }
}

DynamicLibrary::~DynamicLibrary() {
  if (handle_ != nullptr && !kept_) ::dlclose(handle_);
}

void* DynamicLibrary::Find(const char* symbol) const {
  return handle_ != nullptr ? ::dlsym(handle_, symbol) : nullptr;
}

common::Status DynamicLibrary::Loaded() const {
  if (handle_ == nullptr) return common::Error("cannot load " + name_ + ": " + load_error_);
  if (!missing_.empty()) return common::Error(name_ + " lacks " + missing_);
  return {};
}

}  // namespace platform::http
