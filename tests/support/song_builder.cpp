/*
 * Compiles inline song text for tests under the file name "<test song>". Any compiler or
 * validation message becomes a failure at the caller's file and line, followed by a throw that
 * ends the test. The two public functions differ only in whether engine validation runs.
 */
#include "tests/support/song_builder.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "song_format/compiler.h"

namespace exm::test {
namespace {

Song compile(std::string_view text, const char* file, int line, bool validate) {
  songfmt::CompileOptions options;
  options.file = "<test song>";
  const songfmt::CompileResult result = songfmt::CompileSongSource(text, options);
  std::string messages = songfmt::FormatDiagnostics(result.errors);
  // Validation runs only after a clean compile, and its one diagnostic takes the place of the
  // empty compiler messages.
  if (result.ok && validate) {
    if (const auto invalid = songfmt::ValidateCompiled(result, options))
      messages = songfmt::FormatDiagnostic(*invalid);
  }
  if (!messages.empty()) {
    ADD_FAILURE_AT(file, line) << "the test song does not compile:\n" << messages;
    throw std::runtime_error("test song does not compile");
  }
  return result.song;
}

}  // namespace

Song CompileSongText(std::string_view text, const char* file, int line) {
  return compile(text, file, line, true);
}

Song CompileSongTextUnchecked(std::string_view text, const char* file, int line) {
  return compile(text, file, line, false);
}

}  // namespace exm::test
