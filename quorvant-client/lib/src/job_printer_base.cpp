/*
 * Sends text, plain or coloured, to the printer's stream; the print forms leave flushing to later
 * calls.
 */
#include "quorvant_client/job_printer_base.hpp"

namespace DeployerClient {

JobPrinterBase::~JobPrinterBase() = default;

void DefaultJobPrinterBase::print(const char* text) { stream() << text; }

void DefaultJobPrinterBase::print(const std::string& text) { stream() << text; }

void DefaultJobPrinterBase::print(const Color::colored_string& text) { stream() << text; }

// The println forms flush with every line, so progress shows at once.
void DefaultJobPrinterBase::println(const char* text) { stream() << text << std::endl; }

void DefaultJobPrinterBase::println(const std::string& text) { stream() << text << std::endl; }

void DefaultJobPrinterBase::println(const Color::colored_string& text) {
  stream() << text << std::endl;
}

// Needed after print, or after writing to stream() directly, when the output must appear
// immediately.
void DefaultJobPrinterBase::flush() { stream().flush(); }

DefaultJobPrinterBase::~DefaultJobPrinterBase() = default;

}  // namespace DeployerClient
