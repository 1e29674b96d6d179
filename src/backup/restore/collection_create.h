#pragma once

#include <mongoc/mongoc.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/restore/restore_options.h"
#include "mongo/handles.h"
#include "support/error/error.h"

namespace kelvane::backup {

extern const Sentinel kErrOptionRefused;  // "the target refused an option"

// The top-level option names of `options`, in order.
std::vector<std::string> optionNames(const bson_t& options);

// The option a refusal's text names, when it names one of `options`.
std::optional<std::string> optionNamedIn(std::string_view message, const std::vector<std::string>& options);

// The options of `wanted` that a listCollections entry does not carry.
std::vector<std::string> optionsMissingFrom(const bson_t& listed, const std::vector<std::string>& wanted);

// Creates the collection, or the view, `name` with `createOptions` (none when
// null), then checks that the server kept every one of them: a collection
// restored without its validator is not a restore.
Status createCollection(const RestoreOptions& options, std::string_view name, const bson_t* createOptions);

// The two steps of createCollection, for a caller that must know whether the
// collection was made when the check then fails: the create, which fails
// naming the option the server refused, and the check of the options listed.
Status createAlone(const RestoreOptions& options, std::string_view name, const bson_t* createOptions);
Status checkOptionsKept(const RestoreOptions& options, std::string_view name, const bson_t* createOptions);

}  // namespace kelvane::backup
