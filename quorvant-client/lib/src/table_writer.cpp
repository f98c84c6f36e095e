/*
 * Instantiates the table writer for plain and coloured string cells.
 */
#include "quorvant_client/table_writer.hpp"

namespace DeployerClient::Util {

template class TableWriter<std::string>;
template class TableWriter<Color::colored_string>;

}  // namespace DeployerClient::Util
