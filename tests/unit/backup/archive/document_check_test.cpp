#include "backup/archive/document_check.h"

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mongo/handles.h"
#include "support/tar_fixture.h"
#include "support/thread/task_pool.h"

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

// {_id: <the value `append` gives>}
template <typename Append>
std::string withId(Append append) {
  mongo::Document document;
  append(document.get());
  return bytesOfDocument(document);
}

// {c: Code("x", {s: "y"})}, 32 bytes; the code's zero byte is at 16, the scope's text's
// length field at 24.
std::string codeWithScope() {
  mongo::Document scope;
  BSON_APPEND_UTF8(scope.get(), "s", "y");
  mongo::Document document;
  BSON_APPEND_CODE_WITH_SCOPE(document.get(), "c", "x", scope.get());
  return bytesOfDocument(document);
}

// A piece handed on with a handle that keeps it: once the last holder lets
// go, its bytes are scribbled over and freed, so that a validator reading it
// late finds garbage (or, under a sanitizer, freed memory).
std::shared_ptr<const void> scribbledWhenReleased(std::vector<std::uint8_t>* piece) {
  return std::shared_ptr<const void>(piece, [](const void* held) {
    auto* bytes = static_cast<std::vector<std::uint8_t>*>(const_cast<void*>(held));
    std::memset(bytes->data(), 0xff, bytes->size());
    delete bytes;
  });
}

// The member fed in pieces of `piece` bytes, as the inflater hands them on;
// `memberBytes` is what the member's header claims. With `validators`, each
// piece is a buffer of its own, held only as long as the check keeps it.
Result<std::int64_t> checked(std::string_view member, std::size_t piece, std::uint64_t memberBytes,
                             TaskPool* validators = nullptr) {
  DocumentCheck check(memberBytes, validators);
  for (std::size_t at = 0; at < member.size(); at += piece) {
    const std::string_view bytes = member.substr(at, piece);
    if (validators == nullptr) {
      check.feed(bytesOf(bytes));
      continue;
    }
    auto* buffer = new std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    check.feed(*buffer, scribbledWhenReleased(buffer));
  }
  return check.finish();
}

// Each member is checked in order on the feeding thread, and split into runs
// validated side by side on a pool.
struct Mode {
  std::string name;
  unsigned validators = 0;
};
const Mode kModes[] = {{"in order", 0}, {"on 3 validators", 3}};

Result<std::int64_t> checked(std::string_view member, std::size_t piece, const Mode& mode) {
  if (mode.validators == 0) return checked(member, piece, member.size());
  TaskPool pool(mode.validators);
  return checked(member, piece, member.size(), &pool);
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
      {"code with a scope", codeWithScope(), 1},
      {"an _id of a nested document", nested() + withId([](bson_t* d) {
                                        mongo::Document inner;
                                        BSON_APPEND_INT32(inner.get(), "a", 1);
                                        BSON_APPEND_DOCUMENT(d, "_id", inner.get());
                                      }),
       2},
      {"an array under a field named _id in a nested document", withId([](bson_t* d) {
         mongo::Document array;
         BSON_APPEND_INT32(array.get(), "0", 1);
         mongo::Document inner;
         BSON_APPEND_ARRAY(inner.get(), "_id", array.get());
         BSON_APPEND_DOCUMENT(d, "n", inner.get());
       }),
       1},
  };
  for (const auto& c : cases) {
    for (const Mode& mode : kModes) {
      for (const std::size_t piece : kPieces) {
        SCOPED_TRACE(c.what + " in pieces of " + std::to_string(piece) + ", " + mode.name);
        const Result<std::int64_t> count = checked(c.member, piece, mode);
        ASSERT_TRUE(count) << count.error().text();
        EXPECT_EQ(*count, c.documents);
      }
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
  std::string codeUnterminated = codeWithScope();
  codeUnterminated[16] = 'z';
  std::string scopeCorrupt = codeWithScope();
  scopeCorrupt[24] = 9;  // the scope's text claims more than the scope holds
  const std::string arrayId = withId([](bson_t* d) {
    mongo::Document array;
    BSON_APPEND_INT32(array.get(), "0", 1);
    BSON_APPEND_ARRAY(d, "_id", array.get());
  });
  const std::string regexId = withId([](bson_t* d) { BSON_APPEND_REGEX(d, "_id", "^a", "i"); });
  const std::string undefinedId = withId([](bson_t* d) { BSON_APPEND_UNDEFINED(d, "_id"); });
  const std::string tooDeep = deep(1145);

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
       "document 1 at byte 0: BSON nested 201 levels deep at byte 1397 of a document of " +
           std::to_string(deep(201).size()) + " bytes, deeper than the 200 levels a server stores"},
      {"nested far deeper than a server keeps", good + tooDeep,
       "document 2 at byte " + at + ": BSON nested 1145 levels deep at byte 1397 of a document of " +
           std::to_string(tooDeep.size()) + " bytes, deeper than the 200 levels a server stores"},
      {"code without its zero byte", codeUnterminated,
       "document 1 at byte 0: corrupt code-with-scope at byte 4 of a document of 32 bytes"},
      {"a corrupt scope", good + scopeCorrupt,
       "document 2 at byte " + at + ": corrupt BSON at byte 24 of a document of 32 bytes"},
      {"an array as _id", good + arrayId,
       "document 2 at byte " + at + ": its _id is an array, which a server refuses as an _id"},
      {"a regular expression as _id", regexId,
       "document 1 at byte 0: its _id is a regular expression, which a server refuses as an _id"},
      {"undefined as _id", undefinedId, "document 1 at byte 0: its _id is undefined, which a server refuses as an _id"},
      {"a nested document longer than its room", good + innerTooLong,
       "document 2 at byte " + at + ": corrupt BSON at byte 7 of a document of " + std::to_string(nested().size()) +
           " bytes"},
  };
  for (const auto& c : cases) {
    for (const Mode& mode : kModes) {
      for (const std::size_t piece : kPieces) {
        SCOPED_TRACE(c.what + " in pieces of " + std::to_string(piece) + ", " + mode.name);
        const Result<std::int64_t> count = checked(c.member, piece, mode);
        ASSERT_FALSE(count);
        EXPECT_EQ(count.error().text(), c.message);
      }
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

// Validated side by side, a member's runs finish in any order; the fault
// reported is still the member's first, and a member without one is counted
// to the document. Each case is a long member of small documents, so that it
// spans many runs, cut into pieces of several sizes.
TEST(DocumentCheck, ReportsTheFirstFaultWhicheverRunFindsItFirst) {
  const std::string good = doc("a fairly ordinary document of some tens of bytes");
  constexpr std::int64_t kDocuments = 20000;
  std::string member;
  for (std::int64_t i = 0; i < kDocuments; ++i) member += good;
  const auto offsetOf = [&](std::int64_t document) { return std::to_string(document * good.size()); };
  // A string's zero byte gone: found only by validating the document.
  const auto spoiled = [&](std::string bytes, std::int64_t document) {
    bytes[static_cast<std::size_t>(document) * good.size() + good.size() - 2] = 'x';
    return bytes;
  };
  const std::string why = ": corrupt BSON at byte " + std::to_string(good.size() - 2) + " of a document of " +
                          std::to_string(good.size()) + " bytes";
  const auto at = [&](std::int64_t document) {
    return "document " + std::to_string(document + 1) + " at byte " + offsetOf(document);
  };
  // A length that runs past the member: found by framing, on the feeding thread.
  std::string overlong = spoiled(member, 15000);
  overlong[static_cast<std::size_t>(18000) * good.size() + 2] = 0x7f;
  const std::size_t pieceOf4096 = 4096 / good.size();  // documents wholly in the first piece of 4096 bytes
  // Larger than a piece, so always cut by a piece's end, and validated on the
  // feeding thread rather than copied out to the pool.
  const std::string large = doc(std::string(3 << 19, 'L'));
  std::string largeSpoiled = large;
  largeSpoiled[large.size() - 2] = 'x';
  const std::string largeWhy = ": corrupt BSON at byte " + std::to_string(large.size() - 2) + " of a document of " +
                               std::to_string(large.size()) + " bytes";

  const struct {
    std::string what;
    std::string member;
    std::string message;  // empty: counted
    std::int64_t documents = kDocuments;
  } cases[] = {
      {"no fault", member, ""},
      {"a document larger than a piece", member + large + good, "", kDocuments + 2},
      {"a fault in a document larger than a piece", member + largeSpoiled + good, at(kDocuments) + largeWhy},
      {"a fault in a run before a document larger than a piece", spoiled(member, 19999) + largeSpoiled,
       at(19999) + why},
      {"a fault in a late run", spoiled(member, 19990), at(19990) + why},
      {"the last whole document of the first 4096 bytes", spoiled(member, static_cast<std::int64_t>(pieceOf4096) - 1),
       at(static_cast<std::int64_t>(pieceOf4096) - 1) + why},
      {"the document cut at byte 4096", spoiled(member, static_cast<std::int64_t>(pieceOf4096)),
       at(static_cast<std::int64_t>(pieceOf4096)) + why},
      {"two faults, the earlier in a later piece's run", spoiled(spoiled(member, 19000), 300), at(300) + why},
      {"a fault found by validating before one found by framing", overlong, at(15000) + why},
  };
  for (const auto& c : cases) {
    for (const Mode& mode : kModes) {
      for (const std::size_t piece : {std::size_t{4096}, std::size_t{65536}, std::size_t{1} << 20}) {
        SCOPED_TRACE(c.what + " in pieces of " + std::to_string(piece) + ", " + mode.name);
        const Result<std::int64_t> count = checked(c.member, piece, mode);
        if (c.message.empty()) {
          ASSERT_TRUE(count) << count.error().text();
          EXPECT_EQ(*count, c.documents);
        } else {
          ASSERT_FALSE(count);
          EXPECT_EQ(count.error().text(), c.message);
        }
      }
    }
  }
}

// A member dropped part way, as when the archive's read fails, waits for its
// validators before the bytes they read go.
TEST(DocumentCheck, EndingBeforeTheMemberDoesWaitsForTheValidators) {
  const std::string good = doc(std::string(1000, 'v'));
  std::string member;
  for (int i = 0; i < 2000; ++i) member += good;
  TaskPool pool(3);
  auto check = std::make_unique<DocumentCheck>(member.size() * 2, &pool);
  for (std::size_t at = 0; at < member.size(); at += 65536) {
    const std::string_view bytes = std::string_view(member).substr(at, 65536);
    auto* buffer = new std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    check->feed(*buffer, scribbledWhenReleased(buffer));
  }
  // Under a sanitizer, a validator still at work once the check is gone
  // would touch freed memory.
  check.reset();
}

}  // namespace
}  // namespace kelvane::backup
