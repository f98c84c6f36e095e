#pragma once

#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "brakel/json_container.hpp"
#include "quorvant_client/configuration.hpp"

// The catalogue of tasks or plans the operator may run, shared by both show
// actions.
namespace DeployerClient::Listing {

// A copy of the URL with "?environment=<environment>&" added, nothing encoded;
// unchanged for an empty environment.
std::string addEnvironmentQuery(const std::string& url, const std::string& environment);

// Whether the item carries a "permitted" mark at all.
bool includesPermitted(const brakel::json_container::JsonContainer& item);
bool isNotPermitted(const brakel::json_container::JsonContainer& item);
// Byte order of the "name" texts.
bool compareByName(const brakel::json_container::JsonContainer& first,
                   const brakel::json_container::JsonContainer& second);
void sortByName(std::vector<brakel::json_container::JsonContainer>& items);
bool nameEquals(const std::string& name, const brakel::json_container::JsonContainer& item);

// What a tool says around its catalogue. Each text is a message of the message
// catalogue, translated when shown.
struct CatalogueTexts {
  std::string collection_path;  // "/tasks" or "/plans"
  std::string empty_list;
  std::string filtered_hint;
  std::string closing_hint;  // empty: none
  std::string not_found;     // {1} the requested name, {2} the environment
};

// Prints the catalogue, sorted and (unless show_all) limited to permitted items,
// as a two-column table; returns the exit status.
int listCatalogue(const Configuration& configuration, const CatalogueTexts& texts,
                  std::ostream& out = std::cout);

// The document of the first item named exactly name, or nothing after the
// not-found message has been printed.
std::optional<brakel::json_container::JsonContainer> lookupCatalogueItem(
    const Configuration& configuration, const CatalogueTexts& texts, const std::string& name,
    std::ostream& out = std::cout);

}  // namespace DeployerClient::Listing
