/*
 * Percent-encodes text for S3 URLs and builds the query string in the one form that request
 * signing accepts, encoding each name and value before sorting.
 */
#include "objstore/uri_encoding.h"

#include <algorithm>

namespace kelvane::objstore {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string uriEncode(std::string_view text, bool keepSlash) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (const char c : text) {
    // A plain char may be negative for bytes from 0x80 up, and the shift below would then give an
    // index outside kDigits.
    const auto byte = static_cast<unsigned char>(c);
    if (unreserved(byte) || (keepSlash && byte == '/')) {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kDigits[byte >> 4];
      encoded += kDigits[byte & 0xF];
    }
  }
  return encoded;
}

std::string canonicalQuery(const QueryParameters& parameters) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(parameters.size());
  for (const auto& [name, value] : parameters) encoded.emplace_back(uriEncode(name, false), uriEncode(value, false));
  // Sorting has to follow the encoding, which changes the order: "~" sorts before "é" as raw
  // bytes, but after it once "é" is "%C3%A9".
  std::sort(encoded.begin(), encoded.end());
  std::string query;
  for (const auto& [name, value] : encoded) {
    if (!query.empty()) query += '&';
    query += name;
    query += '=';
    query += value;
  }
  return query;
}

}  // namespace kelvane::objstore
