#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mongo/handles.h"
#include "support/io/byte_sink.h"

namespace kelvane::testing {

// Collects what is written, for tests that inspect an archive's bytes.
class MemorySink : public ByteSink {
 public:
  Status write(std::span<const std::uint8_t> bytes) override {
    data.insert(data.end(), bytes.begin(), bytes.end());
    return {};
  }
  std::vector<std::uint8_t> data;
};

// A fresh directory removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::vector<std::uint8_t> readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
void writeFile(const std::filesystem::path& path, std::string_view text);

// The document an Extended JSON text stands for; a text libbson refuses fails
// the test and gives null.
mongo::BsonPtr bsonFromJson(std::string_view json);

// The documents of Extended JSON texts one after another, as an archived
// collection member holds them.
std::string concatenatedBson(const std::vector<std::string>& documents);

}  // namespace kelvane::testing
