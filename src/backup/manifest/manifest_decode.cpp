// Reads manifest.json the way the archive format promises: member names
// matched exactly or else regardless of case, unknown members ignored, later
// duplicates winning, null meaning "nothing here", integers strict.
#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "backup/manifest.h"
#include "support/text/json_unicode.h"
#include "support/text/quote.h"
#include "support/text/rfc3339.h"
#include "support/text/utf8.h"

namespace kelvane::backup {
namespace {

// Member names, in the order of the Field enumerations below.
constexpr std::array<std::string_view, 11> kManifestKeys = {
    "format_version",  "created_at",  "kelvane_version", "hostname", "mongo_db",     "mongo_server_version",
    "key_fingerprint", "collections", "excluded",        "views",    "snapshot_time"};
// matchKey casts a position in kManifestKeys to this type, so both must keep the same order, with
// Unknown last, past the final key. The literal indexes into kManifestKeys further down depend on
// that order too.
enum class ManifestField {
  formatVersion,
  createdAt,
  kelvaneVersion,
  Hostname,
  MongoDB,
  mongoServerVersion,
  keyFingerprint,
  Collections,
  Excluded,
  Views,
  SnapshotTime,
  Unknown
};

constexpr std::array<std::string_view, 4> kEntryKeys = {"name", "documents", "bytes", "sha256"};
// Follows the order of kEntryKeys, for the same cast.
enum class EntryField { Name, Documents, Bytes, SHA256, Unknown };

constexpr std::array<std::string_view, 2> kClusterTimeKeys = {"t", "i"};
enum class ClusterTimeField { T, I, Unknown };

// Compares a member name with an ASCII key regardless of case, as Unicode
// simple case folding does: besides ASCII letters, only the Kelvin sign folds
// to k and the long s to s.
bool equalFold(std::string_view name, std::string_view key) {
  // Each ASCII character of the key consumes one whole code point of the name, which may take
  // several bytes: a Kelvin sign is three bytes long and still pairs with a single k.
  for (const char wanted : key) {
    const auto decoded = utf8::decodeFront(name);
    if (!decoded) return false;
    const char32_t r = decoded->rune;
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(wanted)));
    const bool same = r < 0x80 ? std::tolower(static_cast<int>(r)) == lower
                               : (r == 0x212A && lower == 'k') || (r == 0x17F && lower == 's');
    if (!same) return false;
    name.remove_prefix(decoded->length);
  }
  // Anything left over means the name is longer than the key: "bytesize" against "bytes" leaves
  // "ize" and does not match.
  return name.empty();
}

template <typename Field, std::size_t N>
Field matchKey(std::string_view name, const std::array<std::string_view, N>& keys) {
  // The whole table is tried for an exact match before case is disregarded. The position found
  // becomes the enumerator, so "created_at" at index 1 yields ManifestField::createdAt.
  for (std::size_t i = 0; i < N; ++i) {
    if (keys[i] == name) return static_cast<Field>(i);
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (equalFold(name, keys[i])) return static_cast<Field>(i);
  }
  return Field::Unknown;
}

// One value as the parser reports it; containers by their kind only.
struct Value {
  // NonInteger covers numbers with a fraction or exponent as well as whole numbers outside the
  // signed 64-bit range, so 1.0 is refused where an integer is wanted.
  enum class Kind { Null, Boolean, Integer, NonInteger, String, Object, Array };
  Value(Kind valueKind, std::int64_t integerValue = 0, std::string valueText = {})
      : kind(valueKind), integer(integerValue), text(std::move(valueText)) {}

  Kind kind;
  std::int64_t integer;
  // Stays empty for null, which nameElement relies on to add an empty name.
  std::string text;  // the string, or the number as written

  std::string description() const {
    switch (kind) {
      case Kind::Null:
        return "null";
      case Kind::Boolean:
        return "a boolean";
      case Kind::Integer:
      case Kind::NonInteger:
        return text;
      case Kind::String:
        return "a string";
      case Kind::Object:
        return "an object";
      case Kind::Array:
        return "an array";
    }
    return "a value";
  }
};

using Kind = Value::Kind;

// Where the parser stands: which container is open.
enum class Frame { Manifest, Collections, Entry, Excluded, Views, SnapshotTime, Ignored };

// Builds a Manifest from parser events without a document tree in between. Each value goes to
// value(), which picks a handler by the innermost open frame and, inside an object, by the last
// key seen there. Scalars are stored at once; lists and the snapshot time gather in staging
// members until close() moves them into the manifest. Every container start must push a frame,
// even for skipped content, because every container end pops one.
class ManifestHandler final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Moves the outcome out, so it is called once, after parsing ends. A syntax error takes
  // precedence over a type error, even one met earlier in the text.
  Result<Manifest> result() && {
    if (syntaxError_) return fail(std::move(*syntaxError_));
    if (typeError_) return fail(std::move(*typeError_));
    return std::move(manifest_);
  }

  bool null() override { return value({Kind::Null}); }
  bool boolean(bool) override { return value({Kind::Boolean}); }
  // The parser sends negative whole numbers here and the others to number_unsigned.
  bool number_integer(number_integer_t v) override { return value({Kind::Integer, v, std::to_string(v)}); }
  bool number_unsigned(number_unsigned_t v) override {
    // From 9223372036854775808 up, the cast below could not keep the value, so only the digits are
    // kept, for the error message.
    if (v > static_cast<number_unsigned_t>(INT64_MAX)) {
      return value({Kind::NonInteger, 0, std::to_string(v)});
    }
    return value({Kind::Integer, static_cast<std::int64_t>(v), std::to_string(v)});
  }
  bool number_float(number_float_t, const string_t& written) override { return value({Kind::NonInteger, 0, written}); }
  bool string(string_t& v) override { return value({Kind::String, 0, std::move(v)}); }
  bool binary(binary_t&) override { return true; }  // not produced by the JSON parser
  bool start_object(std::size_t) override { return value({Kind::Object}); }
  bool start_array(std::size_t) override { return value({Kind::Array}); }

  // Each kind of object has its own current field, so keys inside an entry leave the manifest's
  // field alone, and keys in ignored objects change nothing. A frame is always open here, since
  // the object holding the key pushed one.
  bool key(string_t& name) override {
    if (frames_.back() == Frame::Manifest) manifestField_ = matchKey<ManifestField>(name, kManifestKeys);
    if (frames_.back() == Frame::Entry) entryField_ = matchKey<EntryField>(name, kEntryKeys);
    if (frames_.back() == Frame::SnapshotTime) clusterTimeField_ = matchKey<ClusterTimeField>(name, kClusterTimeKeys);
    return true;
  }

  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view text = e.what();
    if (const auto tagEnd = text.find("] "); text.starts_with('[') && tagEnd != text.npos) {
      text.remove_prefix(tagEnd + 2);
    }
    syntaxError_.emplace(std::string(text));
    // Returning false stops the parser, while type errors return true and let it go on.
    return false;
  }

 private:
  // Routes one value to whatever the open container expects next.
  bool value(Value v) {
    // No frame is open only when the value is the outermost one.
    if (frames_.empty()) return topLevel(v);
    switch (frames_.back()) {
      case Frame::Manifest:
        return manifestMember(v);
      case Frame::Collections:
        return collectionElement(v);
      case Frame::Entry:
        return entryMember(v);
      case Frame::Excluded:
        return nameElement(excluded_, kManifestKeys[8], v);
      case Frame::Views:
        return nameElement(views_, kManifestKeys[9], v);
      case Frame::SnapshotTime:
        return clusterTimeMember(v);
      case Frame::Ignored:
        return ignore(v);
    }
    return true;
  }

  bool topLevel(const Value& v) {
    if (v.kind == Kind::Object) return open(Frame::Manifest);
    // A bare null leaves the manifest at its defaults, whose format version 0 Manifest::check
    // refuses.
    if (v.kind == Kind::Null) return true;
    return mismatch("the manifest", "an object", v);
  }

  bool manifestMember(Value& v) {
    Manifest& m = manifest_;
    switch (manifestField_) {
      case ManifestField::formatVersion:
        return integer(m.formatVersion, kManifestKeys[0], v);
      case ManifestField::createdAt:
        return timestamp(m.createdAt, v);
      case ManifestField::kelvaneVersion:
        return text(m.kelvaneVersion, kManifestKeys[2], v);
      case ManifestField::Hostname:
        return text(m.hostname, kManifestKeys[3], v);
      case ManifestField::MongoDB:
        return text(m.mongodb, kManifestKeys[4], v);
      case ManifestField::mongoServerVersion:
        return text(m.mongoServerVersion, kManifestKeys[5], v);
      case ManifestField::keyFingerprint:
        return optionalText(m.keyFingerprint, kManifestKeys[6], v);
      case ManifestField::Collections:
        return list(m.collections, Frame::Collections, kManifestKeys[7], v);
      case ManifestField::Excluded:
        return list(m.excluded, Frame::Excluded, kManifestKeys[8], v);
      case ManifestField::Views:
        return list(m.views, Frame::Views, kManifestKeys[9], v);
      case ManifestField::SnapshotTime:
        return clusterTime(v);
      case ManifestField::Unknown:
        return ignore(v);
    }
    return true;
  }

  bool entryMember(Value& v) {
    // An Entry frame is opened only after its element has been appended, so back() exists and is
    // the entry being read.
    CollectionEntry& entry = collections_.back();
    switch (entryField_) {
      case EntryField::Name:
        return text(entry.name, entryPath(kEntryKeys[0]), v);
      case EntryField::Documents:
        return integer(entry.documents, entryPath(kEntryKeys[1]), v);
      case EntryField::Bytes:
        return integer(entry.bytes, entryPath(kEntryKeys[2]), v);
      case EntryField::SHA256:
        return text(entry.sha256, entryPath(kEntryKeys[3]), v);
      case EntryField::Unknown:
        return ignore(v);
    }
    return true;
  }

  // Like a list, an object replaces an earlier one only once it is read
  // whole; both of its members are needed.
  bool clusterTime(const Value& v) {
    if (v.kind == Kind::Null) {
      manifest_.snapshotTime.reset();
      return true;
    }
    if (v.kind != Kind::Object) return mismatch(kManifestKeys[10], "an object", v);
    // Clears what an earlier duplicate left, so that its "t" cannot complete a later object that
    // has only "i".
    clusterTimeParts_ = {};
    return open(Frame::SnapshotTime);
  }

  bool clusterTimeMember(const Value& v) {
    if (clusterTimeField_ == ClusterTimeField::Unknown) return ignore(v);
    const auto index = static_cast<std::size_t>(clusterTimeField_);
    const std::string path = fmt::format("{}.{}", kManifestKeys[10], kClusterTimeKeys[index]);
    // Unlike the other integer members, null is refused here. 4294967295 is the largest value
    // accepted.
    if (v.kind != Kind::Integer || v.integer < 0 || v.integer > UINT32_MAX) {
      return mismatch(path, "an unsigned 32-bit integer", v);
    }
    clusterTimeParts_[index] = static_cast<std::uint32_t>(v.integer);
    return true;
  }

  // A null element is an entry with nothing in it, which check then refuses.
  bool collectionElement(const Value& v) {
    // Refused elements are not appended, which would shift the index of later ones, but only the
    // first type error is kept, so the index reported is right.
    if (v.kind != Kind::Object && v.kind != Kind::Null) {
      return mismatch(fmt::format("collections[{}]", collections_.size()), "an object", v);
    }
    collections_.emplace_back();
    // A null element has no closing event, so opening a frame for it would leave the stack one too
    // deep.
    return v.kind == Kind::Object ? open(Frame::Entry) : true;
  }

  // A null element is an empty name: ignored in excluded, refused in views.
  bool nameElement(std::vector<std::string>& names, std::string_view key, Value& v) {
    if (v.kind != Kind::String && v.kind != Kind::Null) {
      return mismatch(fmt::format("{}[{}]", key, names.size()), "a string", v);
    }
    names.push_back(std::move(v.text));
    return true;
  }

  bool ignore(const Value& v) {
    // Nested containers push further Ignored frames, so in {"x": [{}]} the inner closing brackets
    // unwind to the manifest's frame, and reading resumes there.
    if (v.kind == Kind::Object || v.kind == Kind::Array) return open(Frame::Ignored);
    return true;
  }

  bool integer(std::int64_t& field, std::string_view path, const Value& v) {
    // Null keeps the current value, be it the default or one from an earlier duplicate: "bytes": 5
    // followed by "bytes": null stays 5.
    if (v.kind == Kind::Null) return true;
    if (v.kind != Kind::Integer) return mismatch(path, "a signed 64-bit integer", v);
    field = v.integer;
    return true;
  }

  bool text(std::string& field, std::string_view path, Value& v) {
    // As with integers, null leaves the text as it was.
    if (v.kind == Kind::Null) return true;
    if (v.kind != Kind::String) return mismatch(path, "a string", v);
    field = std::move(v.text);
    return true;
  }

  // null makes the text absent rather than leaving it as it was.
  bool optionalText(std::optional<std::string>& field, std::string_view path, Value& v) {
    if (v.kind == Kind::Null) {
      field.reset();
      return true;
    }
    if (v.kind != Kind::String) return mismatch(path, "a string", v);
    field = std::move(v.text);
    return true;
  }

  bool timestamp(Timestamp& field, const Value& v) {
    if (v.kind == Kind::Null) return true;
    if (v.kind != Kind::String) return mismatch(kManifestKeys[1], "a string", v);
    const std::optional<Timestamp> parsed = parseRfc3339(v.text);
    if (!parsed) {
      // Calls typeError directly, since a string has no content to skip, and quotes the offending
      // text, which mismatch would describe only as "a string".
      return typeError(
          fmt::format("{} must be an RFC 3339 date and time, not {}", quote(kManifestKeys[1]), quote(v.text)));
    }
    field = *parsed;
    return true;
  }

  // A list starts afresh with each occurrence; it replaces the earlier one only
  // once its closing bracket is read.
  template <typename T>
  bool list(std::optional<std::vector<T>>& field, Frame frame, std::string_view path, const Value& v) {
    // Null also discards a list that an earlier duplicate supplied.
    if (v.kind == Kind::Null) {
      field.reset();
      return true;
    }
    if (v.kind != Kind::Array) return mismatch(path, "an array", v);
    // The staging list may have been moved from by an earlier close(), so it is emptied explicitly
    // before elements are appended.
    if (frame == Frame::Collections) collections_.clear();
    if (frame == Frame::Excluded) excluded_.clear();
    if (frame == Frame::Views) views_.clear();
    return open(frame);
  }

  bool open(Frame frame) {
    frames_.push_back(frame);
    return true;
  }

  // Commits the container that has just ended. Manifest and Entry frames need nothing here, as
  // their members were written in place, and Ignored frames held nothing to keep.
  bool close() {
    const Frame closed = frames_.back();
    frames_.pop_back();
    if (closed == Frame::Collections) manifest_.collections = std::move(collections_);
    if (closed == Frame::Excluded) manifest_.excluded = std::move(excluded_);
    if (closed == Frame::Views) manifest_.views = std::move(views_);
    if (closed == Frame::SnapshotTime) {
      // Tests presence rather than value, so an "i" of 0 is accepted. A part refused as the wrong
      // kind is missing here too, but its earlier error is the one kept.
      if (!clusterTimeParts_[0] || !clusterTimeParts_[1]) {
        return typeError(fmt::format("{} must have both \"t\" and \"i\"", quote(kManifestKeys[10])));
      }
      manifest_.snapshotTime = ClusterTime{.t = *clusterTimeParts_[0], .i = *clusterTimeParts_[1]};
    }
    return true;
  }

  std::string entryPath(std::string_view key) const {
    // The entry is already in the list, hence the minus one: the first entry's name is
    // "collections[0].name".
    return fmt::format("collections[{}].{}", collections_.size() - 1, key);
  }

  // Remembers the first value of the wrong kind and skips it; the parse goes
  // on, so that a syntax error later in the text is what gets reported.
  bool mismatch(std::string_view path, std::string_view wanted, const Value& v) {
    typeError(fmt::format("{} must be {}, not {}", quote(path), wanted, v.description()));
    // A refused object or array still needs a frame for its closing event to pop, which ignore()
    // opens.
    return ignore(v);
  }

  bool typeError(std::string text) {
    // Later type errors are dropped, as they may merely follow from the first.
    if (!typeError_) typeError_.emplace(std::move(text));
    return true;
  }

  Manifest manifest_;
  // The innermost open container is at the back; empty before the outermost value starts and after
  // it ends.
  std::vector<Frame> frames_;
  ManifestField manifestField_ = ManifestField::Unknown;
  EntryField entryField_ = EntryField::Unknown;
  ClusterTimeField clusterTimeField_ = ClusterTimeField::Unknown;
  // An empty optional marks a part not yet read, which a plain zero could not.
  std::array<std::optional<std::uint32_t>, 2> clusterTimeParts_;
  std::vector<CollectionEntry> collections_;
  std::vector<std::string> excluded_;
  std::vector<std::string> views_;
  std::optional<Error> syntaxError_;
  std::optional<Error> typeError_;
};

}  // namespace

// Decoding covers syntax and value kinds only; Manifest::check is left to the caller. An empty
// object therefore decodes without error, with format version 0 and no lists.
Result<Manifest> decodeManifest(std::string_view json) {
  // The parser would skip a byte order mark, which is not JSON whitespace.
  if (json.starts_with("\xEF\xBB\xBF")) {
    return fail("invalid character U+FEFF (byte order mark) at the start of the text");
  }
  const Result<std::string> text = lenientJsonText(json);
  if (!text) return fail(text.error());
  ManifestHandler handler;
  // The returned flag is not needed, since the handler already holds any syntax error and result()
  // reports it.
  nlohmann::json::sax_parse(*text, &handler);
  return std::move(handler).result();
}

}  // namespace kelvane::backup
