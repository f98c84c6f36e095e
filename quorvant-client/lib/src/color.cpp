/*
 * Writes a coloured string to a stream as a start code picked by its colour number, then the text,
 * then a reset code.
 */
#include "quorvant_client/color.hpp"

#include <array>

namespace DeployerClient {

std::ostream& operator<<(std::ostream& out, const Color::colored_string& value) {
  static constexpr std::array<const char*, 6> kStart = {"\033[0;36m", "\033[0;32m", "\033[0;33m",
                                                        "\033[0;31m", "\033[0;35m", "\033[0;34m"};
  // Only 0 to 5 index the table; any other number prints the bare text with no codes around it.
  if (value.color < 0 || value.color >= static_cast<int>(kStart.size())) {
    return out << value.text;
  }
  return out << kStart[static_cast<std::size_t>(value.color)] << value.text << "\033[0m";
}

}  // namespace DeployerClient
