#pragma once

// What the tests log, kept for the test that looks for leaked secrets. CTest
// names the run's directory in CORVANE_TEST_LOG_ARCHIVE; without it (a test
// binary run by hand) none of this does anything.
//
// The directory holds logs/ (copies of the log files found in temporary
// directories), output/ (the standard error of the programs the tests ran,
// the entries of spy loggers) and secrets/ (one value per line that must never show up in either:
// the fixtures' tokens and passwords and the lines of the private keys the tests and programs
// wrote).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

inline constexpr const char* kLogArchiveVariable = "CORVANE_TEST_LOG_ARCHIVE";

// Shorter values (a token file holding "second") occur in logs by chance.
inline constexpr std::size_t kMinSecretSize = 8;

// Notes a token or password of a fixture.
void DeclareSecret(std::string_view value) noexcept;

// Notes the secrets in a file a test writes: the content of a token file,
// the body lines of private keys. WriteFile calls it.
void NoteWrittenFile(const std::filesystem::path& path, std::string_view content) noexcept;

// Copies the log files below dir and notes the secrets of the files left
// there. TempDir calls it before it removes itself.
void ArchiveLogs(const std::filesystem::path& dir) noexcept;

// Keeps what a program wrote on standard error (its log and debug output),
// or what a logger of the test kept.
void ArchiveOutput(std::string_view program, std::string_view text) noexcept;

// The body lines of the PEM private keys in text (base64, headers left out).
[[nodiscard]] std::vector<std::string> PrivateKeyLines(std::string_view text);

}  // namespace testsupport
