/*
 * Checks which paths CleanupPKIFiles deletes, which it refuses and what it logs, using real files
 * and a logger that records entries. The extension decides whether a file may go, but the
 * protected CA file must stay under every name tried here. The fixture writes that CA file for
 * each test, and Run turns the recorded entries into strings, so one vector comparison covers
 * level, text, path and order.
 */
#include "common/utils/pki_cleanup.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "testsupport/spy_logger.hpp"
#include "testsupport/temp_dir.hpp"

namespace common::utils {
namespace {

namespace fs = std::filesystem;

// The match ignores case and looks at the last extension of the file name alone: a.pem.bak fails
// on bak, and the dot in /etc/x.d/certs belongs to a directory.
TEST(IsPKIFileTest, Extensions) {
  struct Case {
    std::string_view path;
    bool want;
  } cases[] = {
      {"a.pem", true},      {"a.crt", true},      {"a.cert", true}, {"a.key", true},
      {"a.ca", true},       {"a.p12", true},      {"a.pfx", true},  {"/x/server.KEY", true},
      {"a.Pem", true},      {"notes.txt", false}, {"certs", false}, {"/etc/x.d/certs", false},
      {"a.pem.bak", false}, {"a.", false},        {"", false},      {".pem", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPKIFile(c.path), c.want) << c.path;
}

class CleanupTest : public ::testing::Test {
 protected:
  // "<level> <message> <path>" per entry, plus the error when there is one.
  std::vector<std::string> Run(const std::vector<std::string>& paths) {
    auto log = std::make_shared<testsupport::SpyLogger>(logger::Level::kInfo);
    CleanupPKIFiles(paths, *log, "management", ca_.string());
    std::vector<std::string> got;
    for (const auto& e : log->Entries()) {
      EXPECT_EQ(e.module, "management");
      std::string s = std::string(logger::LevelName(e.level)) + " " + e.message + " " +
                      e.fields["path"].get<std::string>();
      if (e.fields.contains("reason")) s += " (" + e.fields["reason"].get<std::string>() + ")";
      if (e.error) s += " [" + e.error->Text() + "]";
      got.push_back(s);
    }
    return got;
  }

  testsupport::TempDir dir_;
  // Declared after dir_ because its initializer writes into that directory, and members are
  // initialized in order of declaration.
  fs::path ca_ = dir_.Write("ssl/certs/ca.pem", "CA");
};

// Five paths give four entries, since the empty one is skipped without a log line. ca.pem has an
// allowed extension, so its refusal shows that the CA check overrides the extension.
TEST_F(CleanupTest, RemovesOnlyPKIFiles) {
  auto key = dir_.Write("server.KEY", "k").string();
  auto notes = dir_.Write("notes.txt", "n").string();
  auto certs = dir_.Write("conf.d/certs", "c").string();
  EXPECT_EQ(
      Run({ca_.string(), key, notes, certs, ""}),
      (std::vector<std::string>{
          "warn Refusing to delete Corvane CA - shared with KX infrastructure " + ca_.string(),
          "info Removing PKI file " + key,
          "warn Refusing to delete non-PKI file " + notes +
              " (file extension not in allowed PKI extensions)",
          "warn Refusing to delete non-PKI file " + certs +
              " (file extension not in allowed PKI extensions)",
      }));
  EXPECT_TRUE(fs::exists(ca_));
  EXPECT_FALSE(fs::exists(key));
  EXPECT_TRUE(fs::exists(notes));
  EXPECT_TRUE(fs::exists(certs));
}

TEST_F(CleanupTest, ProtectedCAUnderAnyName) {
  auto base = dir_.Path().string();
  fs::create_symlink(ca_, dir_ / "link.pem");
  // A hard link has a real path of its own, so comparing resolved paths would miss that it is the
  // CA file.
  fs::create_hard_link(ca_, dir_ / "hard.pem");
  fs::create_directory_symlink(dir_ / "ssl", dir_ / "alias");
  std::vector<std::string> spellings = {
      base + "//ssl/certs/ca.pem",  base + "/./ssl/certs/ca.pem", base + "/ssl/../ssl/certs/ca.pem",
      (dir_ / "link.pem").string(), (dir_ / "hard.pem").string(), base + "/alias/certs/ca.pem",
  };
  auto got = Run(spellings);
  // Stops on a length mismatch, since the loop uses positions in got to index spellings.
  ASSERT_EQ(got.size(), spellings.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i],
              "warn Refusing to delete Corvane CA - shared with KX infrastructure " + spellings[i]);
  }
  EXPECT_EQ(testsupport::ReadFile(ca_), "CA");
  EXPECT_TRUE(fs::exists(dir_ / "link.pem"));
}

// A file already gone is announced but gives no error; a directory with a PKI extension gives an
// error and stays. last comes after both to show that a failure does not end the run.
TEST_F(CleanupTest, MissingFileAndFailures) {
  auto gone = (dir_ / "gone.pem").string();
  fs::create_directory(dir_ / "sub.crt");
  auto sub = (dir_ / "sub.crt").string();
  auto last = dir_.Write("last.cert", "x").string();
  EXPECT_EQ(Run({gone, sub, last}),
            (std::vector<std::string>{
                "info Removing PKI file " + gone,
                "info Removing PKI file " + sub,
                "error Failed to remove PKI file " + sub + " [remove " + sub + ": is a directory]",
                "info Removing PKI file " + last,
            }));
  EXPECT_TRUE(fs::is_directory(sub));
  EXPECT_FALSE(fs::exists(last));
}

}  // namespace
}  // namespace common::utils
