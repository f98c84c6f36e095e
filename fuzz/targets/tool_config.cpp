// The client tools' configuration files, the input being the file. The access
// and code tools' layered settings: reading never throws, merging a file over
// itself changes nothing, and keys match whatever their case. The task and
// plan tools' quorvant.conf: applying a document raises only the
// configuration's and the container's errors, and a document that applies
// sets each option to the exact value the file gives.
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "brakel/json_container.hpp"
#include "fuzz/check.hpp"
#include "fuzz/scratch.hpp"
#include "platform/cmdline/config.hpp"
#include "quorvant_client/configuration.hpp"

namespace {

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

void LayeredSettings(const std::string& file) {
  platform::cmdline::LayeredConfig config;
  if (!config.ReadFile(file).ok()) return;
  const auto keys = config.FileKeys();
  std::vector<std::string> values;
  for (const auto& key : keys) {
    const auto top = key.substr(0, key.find('.'));
    values.push_back(config.GetString(top));
    FUZZ_CHECK(config.InFiles(top) == config.InFiles(Upper(top)));
    FUZZ_CHECK(config.GetString(Upper(top)) == values.back());
  }
  FUZZ_CHECK(config.MergeFile(file).ok());
  FUZZ_CHECK(config.FileKeys() == keys);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    FUZZ_CHECK(config.GetString(keys[i].substr(0, keys[i].find('.'))) == values[i]);
  }
}

void QuorvantConf(const std::string& text) {
  using brakel::json_container::JsonContainer;
  std::optional<JsonContainer> document;
  try {
    document.emplace(text);
  } catch (const brakel::json_container::data_parse_error&) {
    return;
  }
  // The defaults once: they look up the host's name and the user's home.
  static const DeployerClient::Configuration defaults;
  DeployerClient::Configuration config = defaults;
  try {
    config.merge_config(*document);
  } catch (const DeployerClient::config_exception&) {
    return;
  } catch (const brakel::json_container::data_error&) {
    return;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "escaped: %s\n", e.what());
    FUZZ_FAIL("an exception neither of the configuration nor of the container");
  }
  const auto& options = document->value().at("options");
  FUZZ_CHECK(options.is_object());
  const auto member = [&options](const char* key) {
    auto it = options.find(key);
    return it == options.end() || it->is_null() ? nullptr : &*it;
  };
  if (const auto* url = member("service-url")) {
    FUZZ_CHECK(url->is_string() && config.service_url == url->get<std::string>());
  } else if (const auto* old = member("url")) {
    FUZZ_CHECK(old->is_string() && config.service_url == old->get<std::string>());
  }
  if (const auto* noop = member("noop")) {
    FUZZ_CHECK(noop->is_boolean() && config.noop == noop->get<bool>());
  }
  if (const auto* environment = member("environment")) {
    FUZZ_CHECK(environment->is_string() && config.environment == environment->get<std::string>());
  }
  if (const auto* concurrency = member("concurrency")) {
    FUZZ_CHECK(concurrency->is_number_integer());
    if (concurrency->is_number_unsigned()) {
      FUZZ_CHECK(concurrency->get<std::uint64_t>() <=
                 static_cast<std::uint64_t>(std::numeric_limits<int>::max()));
    }
    FUZZ_CHECK(config.concurrency == concurrency->get<std::int64_t>());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz::AsText(data, size));
  const std::string file = fuzz::ScratchPath("tool.conf");
  fuzz::WriteFile(file, text);
  LayeredSettings(file);
  QuorvantConf(text);
  return 0;
}
