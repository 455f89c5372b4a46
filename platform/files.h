// Whole-file reading and crash-safe whole-file writing.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace exm {

// Reads the whole file, refusing one larger than `max_bytes`. On failure
// returns false with the system's reason.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error,
                   size_t max_bytes = size_t{1} << 28);

// Writes `pieces` back to back into a temporary file in the folder of `path`,
// flushes it to disk and renames it over `path`. An existing file at `path` is
// either left as it was or replaced by the complete new content. On failure
// the temporary file is removed and `error` holds the system's reason.
bool WriteFileReplacing(const std::string& path, std::span<const std::span<const uint8_t>> pieces,
                        std::string* error);

// True when standard error is a terminal.
bool StderrIsTerminal();

}  // namespace exm
