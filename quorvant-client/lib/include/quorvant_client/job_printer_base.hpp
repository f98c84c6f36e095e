#pragma once

#include <ostream>
#include <string>

#include "quorvant_client/color.hpp"

namespace DeployerClient {

// The output channel of everything shown while a job is followed. The stream is
// borrowed; its owner keeps it alive as long as the printer.
class JobPrinterBase {
 public:
  explicit JobPrinterBase(std::ostream& out) : out_(out) {}
  JobPrinterBase(const JobPrinterBase&) = delete;
  JobPrinterBase& operator=(const JobPrinterBase&) = delete;
  virtual ~JobPrinterBase();

  virtual void print(const char* text) = 0;
  virtual void print(const std::string& text) = 0;
  virtual void print(const Color::colored_string& text) = 0;
  virtual void println(const char* text) = 0;
  virtual void println(const std::string& text) = 0;
  virtual void println(const Color::colored_string& text) = 0;
  virtual void flush() = 0;

 protected:
  std::ostream& stream() const { return out_; }

 private:
  std::ostream& out_;
};

// Writes text for people: print as it comes, println with a line feed and a flush.
class DefaultJobPrinterBase : public virtual JobPrinterBase {
 public:
  explicit DefaultJobPrinterBase(std::ostream& out) : JobPrinterBase(out) {}

  void print(const char* text) override;
  void print(const std::string& text) override;
  void print(const Color::colored_string& text) override;
  void println(const char* text) override;
  void println(const std::string& text) override;
  void println(const Color::colored_string& text) override;
  void flush() override;
  ~DefaultJobPrinterBase() override;
};

}  // namespace DeployerClient
