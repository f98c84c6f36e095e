#include "brakel/locale.hpp"

#include <map>
#include <mutex>
#include <tuple>

#include <boost/format.hpp>
#include <boost/locale.hpp>
#include <boost/regex.hpp>

#ifndef BRAKEL_CATALOGUE_DIR
#error "BRAKEL_CATALOGUE_DIR must name the build-time catalogue directory"
#endif

namespace brakel::locale {
namespace {

std::mutex& settings_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& catalogue_directory() {
  static std::string directory = BRAKEL_CATALOGUE_DIR;
  return directory;
}

// Generating a locale reads ICU data and the catalogues, so each distinct request
// is generated once; the key holds the resolved name, so a changed environment
// gets a fresh locale.
using locale_key = std::tuple<std::string, std::string, std::vector<std::string>, facets>;

std::locale generate(const std::string& name, const std::string& message_domain,
                     const std::vector<std::string>& directories, facets wanted) {
  auto manager = boost::locale::localization_backend_manager::global();
  manager.select("icu");
  boost::locale::generator generator(manager);
  if (wanted == facets::messages) {
    generator.categories(boost::locale::message_facet | boost::locale::information_facet |
                         boost::locale::codepage_facet);
  }
  for (const auto& directory : directories) {
    generator.add_messages_path(directory);
  }
  generator.add_messages_domain(message_domain);
  std::locale result = generator.generate(name);
  // Only some facets refuse a charset that no converter knows; check it here
  // so that every set of facets falls back alike.
  static_cast<void>(boost::locale::conv::from_utf<char>(
      "", std::use_facet<boost::locale::info>(result).encoding()));
  return result;
}

// boost::locale::format keeps references to its arguments until rendered: feed
// it the elements of the caller's list, never temporaries.
struct argument_feeder {
  boost::locale::format& formatter;
  void operator()(const std::string& value) const { formatter % value; }
  void operator()(const long& value) const { formatter % value; }
  void operator()(const unsigned long& value) const { formatter % value; }
};

struct positional_feeder {
  boost::format& formatter;
  void operator()(const std::string& value) const { formatter % value; }
  void operator()(long value) const { formatter % value; }
  void operator()(unsigned long value) const { formatter % value; }
};

}  // namespace

const std::string& domain() {
  static const std::string name = "quorvant-client";
  return name;
}

std::vector<std::string> catalogue_directories() {
  std::lock_guard lock(settings_mutex());
  return {catalogue_directory()};
}

void set_catalogue_directory(std::string directory) {
  std::lock_guard lock(settings_mutex());
  catalogue_directory() = std::move(directory);
}

std::locale get_locale(const std::string& name, const std::string& message_domain,
                       const std::vector<std::string>& directories, facets wanted) {
  const std::string resolved = name.empty() ? boost::locale::util::get_system_locale() : name;
  static std::mutex cache_mutex;
  static std::map<locale_key, std::locale> cache;
  locale_key key{resolved, message_domain, directories, wanted};
  std::lock_guard lock(cache_mutex);
  if (auto found = cache.find(key); found != cache.end()) {
    return found->second;
  }
  std::locale result = std::locale::classic();
  try {
    result = generate(resolved, message_domain, directories, wanted);
  } catch (const std::exception&) {
    // An unknown encoding or a broken catalogue must not end the tool: the
    // messages are then shown untranslated.
  }
  cache.emplace(std::move(key), result);
  return result;
}

namespace {

// The locale name with its charset replaced by UTF-8. The program holds its
// texts, and the service's data, in UTF-8; a locale whose charset cannot hold
// them (the C locale is ASCII) would otherwise drop their characters. The
// language, country and variant still choose the catalogue.
std::string utf8_locale_name(const std::string& name) {
  std::string base = name;
  std::string modifier;
  if (const auto at = base.find('@'); at != std::string::npos) {
    modifier = base.substr(at);
    base.erase(at);
  }
  if (const auto dot = base.find('.'); dot != std::string::npos) {
    base.erase(dot);
  }
  if (base.empty() || base == "POSIX") {
    base = "C";
  }
  return base + ".UTF-8" + modifier;
}

// The user's locale as far as showing the domain's texts needs it; its
// messages are UTF-8 whatever charset the environment names.
std::locale messages_locale(const std::string& message_domain) {
  return get_locale(utf8_locale_name(boost::locale::util::get_system_locale()), message_domain,
                    catalogue_directories(), facets::messages);
}

}  // namespace

std::string translate(const std::string& message, const std::string& message_domain) {
  return boost::locale::translate(message).str(messages_locale(message_domain), message_domain);
}

std::string translate_n(const std::string& singular, const std::string& plural, int count,
                        const std::string& message_domain) {
  return boost::locale::translate(singular, plural, count)
      .str(messages_locale(message_domain), message_domain);
}

namespace detail {

std::string format_positional(const std::string& message, const std::vector<format_arg>& args) {
  static const boost::regex placeholder("\\{(\\d+)\\}");
  static const std::string replacement = "%\\1%";
  boost::format formatter(boost::regex_replace(message, placeholder, replacement));
  for (const auto& arg : args) {
    std::visit(positional_feeder{formatter}, arg);
  }
  return formatter.str();
}

}  // namespace detail

std::string format_translated(const translator& translate_message,
                              const std::vector<format_arg>& args) {
  const std::string& message_domain = domain();
  boost::locale::format formatter(translate_message(message_domain));
  for (const auto& arg : args) {
    std::visit(argument_feeder{formatter}, arg);
  }
  try {
    return formatter.str(messages_locale(message_domain));
  } catch (const std::exception&) {
    return detail::format_positional(translate_message(message_domain), args);
  }
}

}  // namespace brakel::locale
