/*
 * Reads the INI-like files the AWS tools share into maps of sections and settings. readSharedFile
 * loads the whole file into memory and hands it to parseSharedFile, which goes through it line by
 * line, remembering the current section and the nested block that indented lines belong to. The
 * parser has no errors: lines it cannot place are skipped.
 */
#include "objstore/shared_config.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>

#include "support/error/os_error.h"
#include "support/io/fd_source.h"
#include "support/io/unique_fd.h"

namespace kelvane::objstore {
namespace {

// Stripping "\r" as well lets files with Windows line ends parse the same.
std::string_view trimBlanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// A line's text before a comment that starts it, or follows a blank.
std::string_view withoutComment(std::string_view line) {
  // "region = x # note" loses the note, but "key = a#b" keeps its value whole, because no blank
  // precedes the "#".
  for (std::size_t i = 0; i < line.size(); ++i) {
    if ((line[i] == '#' || line[i] == ';') && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
      return line.substr(0, i);
    }
  }
  return line;
}

}  // namespace

SharedFile parseSharedFile(std::string_view text) {
  SharedFile file;
  ProfileSettings* section = nullptr;
  std::string nested;  // the block indented lines belong to, "" for none
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view raw = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // Judged on the raw line, since trimming removes the indentation that marks a nested setting.
    const bool indented = !raw.empty() && (raw.front() == ' ' || raw.front() == '\t');
    const std::string_view line = trimBlanks(withoutComment(raw));
    // Blank and comment lines end neither the section nor a nested block.
    if (line.empty()) continue;
    if (!indented && line.front() == '[' && line.back() == ']') {
      // A repeated section finds the existing map and adds to it. The pointer stays valid as
      // sections are added, since std::map does not move its elements.
      section = &file[std::string(trimBlanks(line.substr(1, line.size() - 2)))];
      nested.clear();
      continue;
    }
    const std::size_t equals = line.find('=');
    if (section == nullptr || equals == std::string_view::npos) continue;
    const std::string name(trimBlanks(line.substr(0, equals)));
    const std::string value(trimBlanks(line.substr(equals + 1)));
    if (indented && !nested.empty()) {
      (*section)[nested + "." + name] = value;
    } else if (value.empty()) {
      // "s3 =" stores nothing itself but opens a block: an indented "endpoint_url = x" after it is
      // stored as "s3.endpoint_url". The next unindented setting with a value closes it.
      nested = name;
    } else {
      nested.clear();
      (*section)[name] = value;
    }
  }
  return file;
}

Result<std::optional<SharedFile>> readSharedFile(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // Only a missing file counts as no file. Others, such as a refused permission, are reported,
    // so that settings are not silently ignored.
    if (errno == ENOENT) return std::optional<SharedFile>{};
    return fail(osError("open", path, errno));
  }
  FdSource source(fd.get(), path);
  std::string text;
  std::uint8_t buffer[4096];
  while (true) {
    Result<std::size_t> got = source.read(buffer);
    if (!got) return fail(got.error());
    if (*got == 0) break;
    text.append(reinterpret_cast<const char*>(buffer), *got);
  }
  return std::optional<SharedFile>{parseSharedFile(text)};
}

}  // namespace kelvane::objstore
