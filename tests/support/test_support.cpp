#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "mongo/counters_file.h"

namespace kelvane::testing {
namespace {

// Every test runs in a process of its own, and the client library keeps its
// counters in a shared-memory file named after the process: one killed by
// its timeout would leave the file behind, and a later process of the same
// id, a test of the program's standard error say, would print the library's
// warning about it.
[[maybe_unused]] const bool countersFileUnlinked = (mongo::unlinkCountersFile(), true);

}  // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kelvane-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::uint8_t> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void writeFile(const std::filesystem::path& path, std::string_view text) {
  writeFile(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

mongo::BsonPtr bsonFromJson(std::string_view json) {
  bson_error_t error;
  mongo::BsonPtr document(bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json.data()),
                                             static_cast<ssize_t>(json.size()), &error));
  if (document == nullptr) ADD_FAILURE() << error.message << " in " << json;
  return document;
}

std::string concatenatedBson(const std::vector<std::string>& documents) {
  std::string bytes;
  for (const std::string& json : documents) {
    const mongo::BsonPtr document = bsonFromJson(json);
    bytes.append(reinterpret_cast<const char*>(bson_get_data(document.get())), document->len);
  }
  return bytes;
}

}  // namespace kelvane::testing
