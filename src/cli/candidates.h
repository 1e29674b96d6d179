#pragma once

#include <string>
#include <vector>

namespace kelvane::cli {

// What a shell offers to complete a flag's value or a positional argument;
// nothing at all for free text such as a database name.
struct Candidates {
  std::vector<std::string> words;  // offered as they are: "-", command names
  bool directories = false;
  std::string fileSuffix;  // files ending in it, with the directories on the way to them

  bool empty() const { return words.empty() && !directories && fileSuffix.empty(); }
};

// An archive argument: a file that backup wrote, or "-" for standard input.
inline Candidates archiveFiles() { return {.words = {"-"}, .directories = false, .fileSuffix = ".tar.gz"}; }

}  // namespace kelvane::cli
