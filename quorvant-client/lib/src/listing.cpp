/*
 * Lists a catalogue of named items as a table, or looks one up by name and fetches its full
 * document. Both paths build their own client from the configuration and read the collection
 * through fetchCatalogue, adding the environment to the query when one is set. The caller's texts
 * supply the collection path and the messages, so the same code serves different catalogues. The
 * "permitted" field, when present, decides which rows a listing shows and how they are marked.
 */
#include "quorvant_client/listing.hpp"

#include <algorithm>

#include "brakel/locale.hpp"
#include "quorvant_client/client.hpp"
#include "quorvant_client/table_writer.hpp"
#include "quorvant_client/util.hpp"

namespace DeployerClient::Listing {
namespace {

using brakel::json_container::JsonContainer;

// Keeps the whole document beside its items, since lookupCatalogueItem also reads the
// environment's name from it.
struct Catalogue {
  JsonContainer document;
  std::vector<JsonContainer> items;
};

Catalogue fetchCatalogue(client& service, const Configuration& configuration,
                         const std::string& collection_path) {
  const std::string url =
      addEnvironmentQuery(service.build_url(collection_path), configuration.environment);
  Catalogue catalogue{service.get_json(url), {}};
  catalogue.items = catalogue.document.get<std::vector<JsonContainer>>("items");
  return catalogue;
}

// An item without a description gets an empty cell, while one whose description is the empty
// string gets "-".
std::string descriptionCell(const JsonContainer& item) {
  if (!item.includes("description")) {
    return {};
  }
  auto description = item.get<std::string>("description");
  return description.empty() ? std::string("-") : description;
}

}  // namespace

// Works on a copy and returns it unchanged when the environment is empty, leaving the choice to
// the service.
std::string addEnvironmentQuery(const std::string& url, const std::string& environment) {
  std::string result = url;
  if (!environment.empty()) {
    Util::add_query_params(result, {{"environment", environment}});
  }
  return result;
}

bool includesPermitted(const JsonContainer& item) { return item.includes("permitted"); }

bool isNotPermitted(const JsonContainer& item) { return !item.get<bool>("permitted"); }

// Compares the strings directly, so for ASCII names capitals sort before small letters.
bool compareByName(const JsonContainer& first, const JsonContainer& second) {
  return first.get<std::string>("name") < second.get<std::string>("name");
}

void sortByName(std::vector<JsonContainer>& items) {
  std::sort(items.begin(), items.end(), compareByName);
}

bool nameEquals(const std::string& name, const JsonContainer& item) {
  return item.get<std::string>("name") == name;
}

// Returns 0 both for a filled table and for an empty list.
int listCatalogue(const Configuration& configuration, const CatalogueTexts& texts,
                  std::ostream& out) {
  client service(configuration.service_url, configuration.cacert, configuration.token_file);
  auto items = fetchCatalogue(service, configuration, texts.collection_path).items;
  if (!items.empty()) {
    sortByName(items);
  }
  // One item with the field is enough to treat the catalogue as marked. An empty list gives false,
  // so nothing is filtered.
  const bool marked = std::any_of(items.begin(), items.end(), includesPermitted);
  const bool filtered = marked && !configuration.show_all;
  if (filtered) {
    std::erase_if(items, isNotPermitted);
  }
  // Tested after filtering, so a catalogue whose items are all withheld prints the empty text too,
  // without either hint.
  if (items.empty()) {
    out << brakel::locale::format(texts.empty_list) << std::endl;
    return 0;
  }

  Util::TableWriter<std::string> table;
  for (const auto& item : items) {
    std::string name = item.get<std::string>("name");
    // The suffix appears only with show_all; in the filtered table every row is permitted and the
    // mark would say nothing.
    if (marked && configuration.show_all && item.get<bool>("permitted")) {
      name += brakel::locale::format(" (permitted)");
    }
    table.addRow({name, descriptionCell(item)});
  }
  table.write(out, false, 3);
  out << std::endl;
  // Tells the user that the list was narrowed, even if no row was in fact removed.
  if (filtered) {
    out << brakel::locale::format(texts.filtered_hint) << std::endl;
  }
  if (!texts.closing_hint.empty()) {
    out << brakel::locale::format(texts.closing_hint) << std::endl;
  }
  return 0;
}

// Returns nothing, after printing a message, when no item has exactly this name; with duplicates
// the first in the service's order is used.
std::optional<JsonContainer> lookupCatalogueItem(const Configuration& configuration,
                                                 const CatalogueTexts& texts,
                                                 const std::string& name, std::ostream& out) {
  client service(configuration.service_url, configuration.cacert, configuration.token_file);
  const Catalogue catalogue = fetchCatalogue(service, configuration, texts.collection_path);
  const auto found =
      std::find_if(catalogue.items.begin(), catalogue.items.end(),
                   [&name](const JsonContainer& item) { return nameEquals(name, item); });
  if (found == catalogue.items.end()) {
    // The name comes from the service's reply, so the message is specific even if the user set no
    // environment.
    const auto environment =
        catalogue.document.get<std::string>(std::vector<std::string>{"environment", "name"});
    out << brakel::locale::format(texts.not_found, name, environment) << std::endl;
    return std::nullopt;
  }
  // The item's id serves as the address of its full document, and the environment is added again
  // because it is a separate request.
  const std::string url =
      addEnvironmentQuery(found->get<std::string>("id"), configuration.environment);
  return service.get_json(url);
}

}  // namespace DeployerClient::Listing
