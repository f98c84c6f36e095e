/*
 * Drives the update_headers handler end to end and judges it by the file it leaves behind.
 * Accepted orders are compared with the exact text on disk or loaded back through the normal
 * header reader; refused ones must leave the previous text unchanged. Listing the directory also
 * shows whether a temporary file was left over.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "bridge/management/management.hpp"
#include "testsupport/matchers.hpp"
#include "testsupport/temp_dir.hpp"

namespace bridge::management {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

RawJSON J(std::string text) { return RawJSON::From(std::move(text)).value(); }

// The members depend on each other in declaration order: the path needs the temporary directory,
// and the handler needs the path. The `etc` directory is not created here, so the first write in a
// test may have to make it.
class UpdateHeadersTest : public ::testing::Test {
 protected:
  common::Result<RawJSON> Run(std::vector<RawJSON> params) {
    return handler_->Handle(common::Context::Background(), {}, params);
  }
  std::string Content() const { return testsupport::ReadFile(path_); }
  // Names come in no defined order, so comparing the whole list is reliable only while one entry
  // is expected.
  std::vector<std::string> DirEntries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_.parent_path())) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  testsupport::TempDir dir_;
  std::filesystem::path path_ = dir_ / "etc/headers.yaml";
  std::shared_ptr<UpdateHeadersHandler> handler_ = NewUpdateHeadersHandler(path_.string());
};

TEST_F(UpdateHeadersTest, WritesSortedMappingAtomically) {
  // The capital in `Headers` is accepted, and the second parameter `7` is ignored even though it
  // could not be parsed as headers.
  auto got = Run({J(R"({"Headers":{"X-Zeta":"z","Authorization":"Bearer a b"}})"), J("7")});
  ASSERT_THAT(got, testsupport::IsOk());
  EXPECT_EQ(got->Bytes(), "{}");
  // The input has X-Zeta first; the file lists the entries sorted by name.
  EXPECT_EQ(Content(), "Authorization: Bearer a b\nX-Zeta: z\n");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A single entry proves that the temporary file was renamed and not left beside the target.
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"headers.yaml"});
  auto back = common::httputil::LoadHeadersFromPath(path_.string());
  ASSERT_THAT(back, testsupport::IsOk());
  EXPECT_EQ(back->at("Authorization"), "Bearer a b");
}

TEST_F(UpdateHeadersTest, EmptyHeadersGiveAnEmptyMapping) {
  // Four ways of saying "no headers": no entry, a null entry, a null parameter and an empty
  // object.
  for (const char* param : {"{}", R"({"headers":null})", "null", R"({"headers":{}})"}) {
    // Old content is put back before each round, so `{}` in the file must come from that round's
    // write.
    dir_.Write("etc/headers.yaml", "X-Old: 1\n");
    auto got = Run({J(param)});
    ASSERT_THAT(got, testsupport::IsOk()) << param;
    EXPECT_EQ(Content(), "{}\n") << param;
  }
}

// Covers refusals at different depths: no parameter at all, wrong JSON types, names or values that
// are no valid header, and reserved names in different letter cases.
TEST_F(UpdateHeadersTest, RefusalsKeepTheOldFile) {
  struct Case {
    std::vector<RawJSON> params;
    std::string want_prefix;
  } cases[] = {
      {{}, "missing parameters"},
      {{J(R"({"headers":{"X-Num":5}})")}, "failed to parse update_headers parameters: "},
      {{J(R"(["x"])")}, "failed to parse update_headers parameters: "},
      {{J(R"("text")")}, "failed to parse update_headers parameters: "},
      {{J(R"({"headers":{"Bad Name":"v"}})")},
       "failed to parse update_headers parameters: invalid header name"},
      {{J(R"({"headers":{"X-A":"v\r\nInjected: 1"}})")},
       "failed to parse update_headers parameters: invalid value for header"},
      {{J(R"({"headers":{"X-A":"v\u0000"}})")},
       "failed to parse update_headers parameters: invalid value for header"},
      {{J(R"({"headers":{"Host":"evil"}})")},
       "failed to parse update_headers parameters: header \"Host\" cannot be set"},
      {{J(R"({"headers":{"content-length":"0"}})")}, "failed to parse update_headers parameters"},
      {{J(R"({"headers":{"Proxy-Authorization":"x"}})")},
       "failed to parse update_headers parameters"},
  };
  for (const auto& c : cases) {
    // Restored each time so that one wrongly accepted case cannot spoil the next.
    dir_.Write("etc/headers.yaml", "X-Old: 1\n");
    auto got = Run(c.params);
    ASSERT_FALSE(got.ok()) << c.want_prefix;
    EXPECT_THAT(got.error().Text(), StartsWith(c.want_prefix));
    // The refused value holds a line break followed by `Injected`; repeating it in the error would
    // carry that text into logs.
    EXPECT_THAT(got.error().Text(), ::testing::Not(HasSubstr("Injected")));
    EXPECT_EQ(Content(), "X-Old: 1\n") << c.want_prefix;
  }
  // Refusal comes before the write stage, so no temporary file may appear.
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"headers.yaml"});
}

// The first run creates the directory and must give it 0755. It is then tightened to 0700, and a
// second run must leave that mode alone.
TEST_F(UpdateHeadersTest, DirectoryModes) {
  ASSERT_THAT(Run({J(R"({"headers":{"a":"b"}})")}), testsupport::IsOk());
  struct stat st {};
  ASSERT_EQ(::stat(path_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::chmod(path_.parent_path().c_str(), 0700), 0);
  ASSERT_THAT(Run({J(R"({"headers":{"a":"c"}})")}), testsupport::IsOk());
  ASSERT_EQ(::stat(path_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(UpdateHeadersTest, DirectoryThatCannotBeMadeFails) {
  // A plain file stands where the parent directory should be, so creating the directory has to
  // fail whatever rights the test runs with.
  dir_.Write("blocker", "a file where a directory should be");
  auto handler = NewUpdateHeadersHandler((dir_ / "blocker/headers.yaml").string());
  auto got = handler->Handle(common::Context::Background(), {}, {J(R"({"headers":{"a":"b"}})")});
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Text(), StartsWith("failed to write headers file: create directory: "));
}

// Unquoted, texts such as `null`, `true` or `0x1F` would be read as other types and `#x` as a
// comment; the round trip shows they come back as the same strings.
TEST_F(UpdateHeadersTest, ValuesThatLookLikeOtherYamlTypesSurvive) {
  auto got = Run({J(R"({"headers":{"A":"null","B":"~","C":"true","D":"","E":"0x1F","F":"#x"}})")});
  ASSERT_THAT(got, testsupport::IsOk());
  auto back = common::httputil::LoadHeadersFromPath(path_.string());
  ASSERT_THAT(back, testsupport::IsOk());
  common::httputil::HeaderMap want = {{"A", "null"}, {"B", "~"},    {"C", "true"},
                                      {"D", ""},     {"E", "0x1F"}, {"F", "#x"}};
  EXPECT_EQ(*back, want);
}

}  // namespace
}  // namespace bridge::management
