// The manifest's written form: indented JSON whose bytes are fixed, so that
// every archive of the same content carries the same manifest text.
#include <fmt/format.h>

#include "backup/manifest.h"
#include "support/text/html_safe_json.h"
#include "support/text/rfc3339.h"
#include "support/text/utf8.h"

namespace kelvane::backup {
namespace {

// A JSON string; invalid UTF-8 becomes U+FFFD, so the text always decodes.
void appendString(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    const auto decoded = utf8::decodeFront(text);
    if (!decoded) {
      out += "\\ufffd";
      text.remove_prefix(1);
      continue;
    }
    const char32_t r = decoded->rune;
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (r < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
          out.append(text.substr(0, decoded->length));
        }
    }
    text.remove_prefix(decoded->length);
  }
  out += '"';
}

// Writes the members of one object or the elements of one array, each on its
// own line: a comma after every line but the last.
class Lines {
 public:
  Lines(std::string& out, int depth) : out_(out), indent_(2 * depth, ' ') {}

  // Starts the next line and returns the text to append the value to.
  std::string& next() {
    out_ += first_ ? "\n" : ",\n";
    first_ = false;
    out_ += indent_;
    return out_;
  }
  std::string& member(std::string_view key) {
    std::string& out = next();
    appendString(out, key);
    out += ": ";
    return out;
  }
  // Closes the object or array; nothing was written when it had no element.
  void close(char bracket) {
    if (!first_) {
      out_ += '\n';
      out_.append(indent_.size() - 2, ' ');
    }
    out_ += bracket;
  }

 private:
  std::string& out_;
  std::string indent_;
  bool first_ = true;
};

void appendEntry(std::string& out, const CollectionEntry& entry, int depth) {
  out += '{';
  Lines lines(out, depth + 1);
  appendString(lines.member("name"), entry.name);
  lines.member("documents") += std::to_string(entry.documents);
  lines.member("bytes") += std::to_string(entry.bytes);
  appendString(lines.member("sha256"), entry.sha256);
  lines.close('}');
}

void appendCollections(std::string& out, const std::optional<std::vector<CollectionEntry>>& list, int depth) {
  if (!list) {
    out += "null";
    return;
  }
  out += '[';
  Lines lines(out, depth + 1);
  for (const CollectionEntry& entry : *list) appendEntry(lines.next(), entry, depth + 1);
  lines.close(']');
}

void appendNames(std::string& out, const std::optional<std::vector<std::string>>& list, int depth) {
  if (!list) {
    out += "null";
    return;
  }
  out += '[';
  Lines lines(out, depth + 1);
  for (const std::string& name : *list) appendString(lines.next(), name);
  lines.close(']');
}

}  // namespace

Result<std::string> marshalManifest(const Manifest& manifest) {
  const Result<std::string> createdAt = formatRfc3339(manifest.createdAt);
  if (!createdAt) return fail(createdAt.error().context("created_at"));

  std::string out = "{";
  Lines lines(out, 1);
  lines.member("format_version") += std::to_string(manifest.formatVersion);
  appendString(lines.member("created_at"), *createdAt);
  appendString(lines.member("kelvane_version"), manifest.kelvaneVersion);
  appendString(lines.member("hostname"), manifest.hostname);
  appendString(lines.member("mongo_db"), manifest.mongodb);
  appendString(lines.member("mongo_server_version"), manifest.mongoServerVersion);
  std::string& fingerprint = lines.member("key_fingerprint");
  if (manifest.keyFingerprint) {
    appendString(fingerprint, *manifest.keyFingerprint);
  } else {
    fingerprint += "null";
  }
  appendCollections(lines.member("collections"), manifest.collections, 1);
  appendNames(lines.member("excluded"), manifest.excluded, 1);
  if (manifest.views && !manifest.views->empty()) appendNames(lines.member("views"), manifest.views, 1);
  if (manifest.snapshotTime) {
    std::string& time = lines.member("snapshot_time");
    time += '{';
    Lines members(time, 2);
    members.member("t") += std::to_string(manifest.snapshotTime->t);
    members.member("i") += std::to_string(manifest.snapshotTime->i);
    members.close('}');
  }
  lines.close('}');
  // Inert when a manifest ends up inside HTML or a JavaScript source.
  return htmlSafeJson(out);
}

}  // namespace kelvane::backup
