#pragma once

#include <functional>
#include <locale>
#include <string>
#include <variant>
#include <vector>

namespace brakel::locale {

// The message domain of the task and plan tools.
const std::string& domain();

// The catalogue directories searched for the domain's catalogues: the one fixed
// when the tools are built, unless set_catalogue_directory replaced it.
std::vector<std::string> catalogue_directories();
void set_catalogue_directory(std::string directory);

// What a generated locale holds. ICU's date, number and currency formatting
// costs far more to build than everything else together, and showing
// translated texts needs none of it.
enum class facets {
  // Translations, the locale's parts (boost::locale::info) and its character
  // conversion (paths).
  messages,
  all,
};

// The locale for the name ("" is the user's locale from the environment) with the
// domain's catalogues from the directories. A locale that cannot be generated
// gives the classic one, which translates nothing.
std::locale get_locale(const std::string& name, const std::string& domain,
                       const std::vector<std::string>& directories, facets wanted = facets::all);

// The catalogue's text for the user's locale, in UTF-8 whatever charset the
// locale names; without one, the message itself byte for byte.
std::string translate(const std::string& message, const std::string& domain);
// The catalogue's form for the count by the catalogue's own plural rule; without
// an entry, the singular for 1 and the plural otherwise.
std::string translate_n(const std::string& singular, const std::string& plural, int count,
                        const std::string& domain);

using format_arg = std::variant<std::string, long, unsigned long>;
using translator = std::function<std::string(const std::string& domain)>;

// Translates through the translator and fills the numbered placeholders "{N}"
// with the arguments; when formatting with the user's locale fails, formats the
// same message positionally without locale rules.
std::string format_translated(const translator& translate_message,
                              const std::vector<format_arg>& args);

namespace detail {
inline format_arg to_arg(std::string value) { return format_arg{std::move(value)}; }
inline format_arg to_arg(const char* value) { return format_arg{std::string(value)}; }
inline format_arg to_arg(int value) { return format_arg{static_cast<long>(value)}; }
inline format_arg to_arg(long value) { return format_arg{value}; }
inline format_arg to_arg(unsigned long value) { return format_arg{value}; }

// The locale-free form: "{N}" becomes "%N%" and Boost.Format fills it.
std::string format_positional(const std::string& message, const std::vector<format_arg>& args);
}  // namespace detail

template <typename... Args>
std::string format(std::string message, Args... args) {
  return format_translated(
      [&message](const std::string& message_domain) { return translate(message, message_domain); },
      {detail::to_arg(std::move(args))...});
}

template <typename... Args>
std::string format_n(std::string singular, std::string plural, int count, Args... args) {
  return format_translated(
      [&singular, &plural, count](const std::string& message_domain) {
        return translate_n(singular, plural, count, message_domain);
      },
      {detail::to_arg(std::move(args))...});
}

}  // namespace brakel::locale
