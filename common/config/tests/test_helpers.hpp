#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/config/config.hpp"

namespace common::config::testing {

// An environment held in a map, so tests never touch the process's own.
inline EnvLookup FakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Success when want is empty, else an error with exactly that text.
template <class R>
void ExpectError(const R& result, const std::string& want) {
  if (want.empty()) {
    EXPECT_TRUE(result.ok()) << result.error().Text();
  } else {
    ASSERT_FALSE(result.ok()) << "expected: " << want;
    EXPECT_EQ(result.error().Text(), want);
  }
}

}  // namespace common::config::testing
