// Helpers shared by the converter tests: the corpus location, file reading,
// and a look into the log files the converters write.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/files.h"

namespace kvr::test {

// The converter corpus (tests/data/converters) and files in it.
std::string DataDir();
// Every regular file under `dir` with the given extension, sorted by path.
std::vector<std::string> ListFiles(const std::string& dir, std::string_view extension);

// True when any log line written by this test program so far (all levels,
// trace included) contains `text`.
bool LogContains(std::string_view text);

}  // namespace kvr::test
