// Runs after every other test: fails when a secret the fixtures noted (tokens,
// passwords, private-key lines) or any private key shows up in a log, an
// access log or the standard error of a program that the tests kept
// (testsupport/log_archive.hpp).
#include <bitset>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "testsupport/log_archive.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::kMinSecretSize;

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::set<std::string> LoadSecrets(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::istringstream lines(Read(entry.path()));
    for (std::string line; std::getline(lines, line);) {
      if (line.size() >= kMinSecretSize) out.insert(line);
    }
  }
  return out;
}

// Finds every secret in a text in one pass: the secrets are indexed by their
// first bytes, and a table of their first two bytes skips most positions.
class Finder {
 public:
  explicit Finder(const std::set<std::string>& secrets) {
    for (const auto& s : secrets) {
      const std::string_view key(s.data(), kMinSecretSize);
      by_prefix_[key].push_back(&s);
      starts_.set(Pair(s.data()));
    }
  }

  // The secrets in text, each with the offset where it first occurs.
  [[nodiscard]] std::vector<std::pair<const std::string*, std::size_t>> Find(
      std::string_view text) const {
    std::vector<std::pair<const std::string*, std::size_t>> out;
    std::set<const std::string*> seen;
    for (std::size_t i = 0; i + kMinSecretSize <= text.size(); ++i) {
      if (!starts_.test(Pair(text.data() + i))) continue;
      const auto it = by_prefix_.find(text.substr(i, kMinSecretSize));
      if (it == by_prefix_.end()) continue;
      for (const std::string* s : it->second) {
        if (text.substr(i, s->size()) == *s && seen.insert(s).second) out.emplace_back(s, i);
      }
    }
    return out;
  }

 private:
  static std::size_t Pair(const char* p) {
    return static_cast<std::size_t>(static_cast<unsigned char>(p[0])) << 8 |
           static_cast<unsigned char>(p[1]);
  }

  std::unordered_map<std::string_view, std::vector<const std::string*>> by_prefix_;
  std::bitset<65536> starts_;
};

// The line of text around offset, shortened, for the report.
std::string Context(std::string_view text, std::size_t offset) {
  const auto begin = text.rfind('\n', offset);
  const std::size_t from = begin == std::string_view::npos ? 0 : begin + 1;
  const auto end = text.find('\n', offset);
  std::string_view line = text.substr(from, end == std::string_view::npos ? end : end - from);
  if (line.size() > 300) line = line.substr(0, 300);
  return std::string(line);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: secrets_in_logs <archive directory>\n";
    return 2;
  }
  const fs::path root = argv[1];
  const std::set<std::string> secrets = LoadSecrets(root / "secrets");
  const Finder finder(secrets);

  std::size_t files = 0;
  std::size_t bytes = 0;
  std::size_t findings = 0;
  const auto report = [&](const fs::path& file, std::string_view what, std::string_view text,
                          std::size_t offset) {
    ++findings;
    std::cout << "LEAK in " << fs::relative(file, root).string() << ": " << what << "\n    "
              << Context(text, offset) << "\n";
  };
  for (const char* kind : {"logs", "output"}) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root / kind, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      const std::string text = Read(it->path());
      ++files;
      bytes += text.size();
      if (const auto at = text.find("PRIVATE KEY-----"); at != std::string::npos) {
        report(it->path(), "a private key", text, at);
      }
      for (const auto& [secret, at] : finder.Find(text)) {
        report(it->path(), "the secret \"" + *secret + "\"", text, at);
      }
    }
  }
  std::cout << "looked for " << secrets.size() << " secrets in " << files << " kept logs (" << bytes
            << " bytes): " << findings << " found\n";
  return findings == 0 ? 0 : 1;
}
