#pragma once

namespace common {

// Deleter calling a C library's free function, so that a std::unique_ptr owns
// what the library made: std::unique_ptr<X509, common::FreeWith<X509_free>>.
template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

}  // namespace common
