#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace common::logger::detail {

// Appends v as compact JSON; floating-point numbers in their shortest form
// (2, not 2.0), invalid UTF-8 replaced.
void AppendJson(std::string& out, const nlohmann::ordered_json& v);

}  // namespace common::logger::detail
