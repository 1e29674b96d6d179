#include "backup/archive/document_check.h"

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "mongo/handles.h"
#include "support/tar_fixture.h"

namespace kelvane::backup {
namespace {

using testing::bytesOf;

std::string bytesOfDocument(const mongo::Document& document) {
  return {reinterpret_cast<const char*>(bson_get_data(document.get())), document.get()->len};
}

// {t: text}
std::string doc(std::string_view text) {
  mongo::Document document;
  bson_append_utf8(document.get(), "t", 1, text.data(), static_cast<int>(text.size()));
  return bytesOfDocument(document);
}

// {n: {a: [1, "x"]}}: a document and an array inside a document.
std::string nested() {
  mongo::Document array;
  BSON_APPEND_INT32(array.get(), "0", 1);
  BSON_APPEND_UTF8(array.get(), "1", "x");
  mongo::Document inner;
  BSON_APPEND_ARRAY(inner.get(), "a", array.get());
  mongo::Document outer;
  BSON_APPEND_DOCUMENT(outer.get(), "n", inner.get());
  return bytesOfDocument(outer);
}

// {a: {a: ... {}}}, `levels` documents in all.
std::string deep(int levels) {
  std::string document("\x05\0\0\0\0", 5);
  for (int level = 1; level < levels; ++level) {
    const std::string body = std::string("\x03\x61\0", 3) + document + std::string(1, '\0');
    const auto length = static_cast<std::uint32_t>(body.size() + 4);
    document = std::string{static_cast<char>(length & 0xff), static_cast<char>(length >> 8 & 0xff),
                           static_cast<char>(length >> 16 & 0xff), static_cast<char>(length >> 24)} +
               body;
  }
  return document;
}

// The member fed in pieces of `piece` bytes, as the inflater hands them on;
// `memberBytes` is what the member's header claims.
Result<std::int64_t> checked(std::string_view member, std::size_t piece, std::uint64_t memberBytes) {
  DocumentCheck check(memberBytes);
  for (std::size_t at = 0; at < member.size(); at += piece) check.feed(bytesOf(member.substr(at, piece)));
  return check.finish();
}
Result<std::int64_t> checked(std::string_view member, std::size_t piece) {
  return checked(member, piece, member.size());
}

const std::size_t kPieces[] = {1, 3, 4, 5, 7, 64, 4096, 1 << 20};

TEST(DocumentCheck, CountsWholeDocumentsHoweverTheMemberIsCut) {
  const struct {
    std::string what;
    std::string member;
    std::int64_t documents;
  } cases[] = {
      {"empty", "", 0},
      {"one", doc("one"), 1},
      {"several sizes", doc("a") + doc(std::string(100000, 'b')) + doc("") + doc(std::string(5000, 'c')), 4},
      {"nested", nested() + nested(), 2},
      // MongoDB stores text as it comes, so the check leaves UTF-8 alone.
      {"not UTF-8", doc("caf\xe9"), 1},
      {"nested as deep as a server keeps", deep(200), 1},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : kPieces) {
      SCOPED_TRACE(c.what + " in pieces of " + std::to_string(piece));
      const Result<std::int64_t> count = checked(c.member, piece);
      ASSERT_TRUE(count) << count.error().text();
      EXPECT_EQ(*count, c.documents);
    }
  }
}

TEST(DocumentCheck, RefusesWhatTheServerWouldRefuseWhereverTheCutFalls) {
  const std::string good = doc("good");
  const std::string at = std::to_string(good.size());
  std::string unterminated = doc("abc");
  unterminated[unterminated.size() - 2] = 'x';  // the string's own zero byte
  std::string unknownType = doc("abc");
  unknownType[4] = 0x42;
  std::string innerTooLong = nested();
  innerTooLong[7] += 1;  // the length of {a: [...]}
  std::string noEndByte = doc("abc");
  noEndByte.back() = 1;

  const struct {
    std::string what;
    std::string member;
    std::string message;
  } cases[] = {
      {"an end byte before the declared end", good + std::string("\x07\0\0\0\0\0\0", 7),
       "document 2 at byte " + at + ": corrupt BSON at byte 6 of a document of 7 bytes"},
      {"a length below the smallest document", good + std::string("\x04\0\0\0", 4),
       "document 2 at byte " + at + ": BSON document declares length 4 with 4 bytes remaining"},
      {"a length past the member's end", good + std::string("\x10\0\0\0\0", 5),
       "document 2 at byte " + at + ": BSON document declares length 16 with 5 bytes remaining"},
      {"bytes after the last document", good + "\x01\x02",
       "document 2 at byte " + at + ": truncated BSON: 2 trailing bytes"},
      {"no end byte", noEndByte, "document 1 at byte 0: BSON document of 16 bytes does not end in its zero byte"},
      {"a string without its terminator", unterminated,
       "document 1 at byte 0: corrupt BSON at byte 14 of a document of 16 bytes"},
      {"an unknown element type", unknownType,
       "document 1 at byte 0: corrupt BSON at byte 7 of a document of 16 bytes"},
      // 7 bytes a level: the length field, the type and the key "a".
      {"nested deeper than a server keeps", deep(201),
       "document 1 at byte 0: corrupt BSON at byte 1397 of a document of " + std::to_string(deep(201).size()) +
           " bytes"},
      {"a nested document longer than its room", good + innerTooLong,
       "document 2 at byte " + at + ": corrupt BSON at byte 7 of a document of " + std::to_string(nested().size()) +
           " bytes"},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : kPieces) {
      SCOPED_TRACE(c.what + " in pieces of " + std::to_string(piece));
      const Result<std::int64_t> count = checked(c.member, piece);
      ASSERT_FALSE(count);
      EXPECT_EQ(count.error().text(), c.message);
    }
  }
}

// A claim no server could store is refused from its length field alone,
// before any of it is gathered.
TEST(DocumentCheck, RefusesALengthNoServerStoresBeforeGatheringIt) {
  const std::uint32_t length = 20 << 20;
  const std::string field{static_cast<char>(length & 0xff), static_cast<char>(length >> 8 & 0xff),
                          static_cast<char>(length >> 16 & 0xff), static_cast<char>(length >> 24)};
  for (const std::size_t piece : {std::size_t{1}, std::size_t{4}}) {
    const Result<std::int64_t> count = checked(field, piece, length);
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error().text(),
              "document 1 at byte 0: BSON document declares length 20971520, more than a server "
              "stores (16793600)");
  }
}

}  // namespace
}  // namespace kelvane::backup
