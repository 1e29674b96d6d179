#pragma once

#include <bson/bson.h>

#include <string>
#include <vector>

#include "backup/restore/selection.h"
#include "mongo/handles.h"

namespace kelvane::backup {

// A collection a view's pipeline stage reads, other than the one it is on.
struct StageSource {
  std::string stage;  // "$lookup", "$graphLookup" or "$unionWith"
  std::string collection;
};

// A view's archived definition, the document create takes ({viewOn,
// pipeline, …}), with its viewOn following a rename of its source. Stages
// of its pipeline are never rewritten: a pipeline is the operator's code,
// and a name inside it may mean something a rename does not.
class ViewDefinition {
 public:
  explicit ViewDefinition(const bson_t* archived);

  // The collection or view it is on, by its archived name; empty without one.
  const std::string& viewOn() const { return viewOn_; }
  // The other collections its pipeline's top-level stages read.
  std::vector<StageSource> stageSources() const;
  // Points viewOn at the name the selection restores its source under.
  void follow(const Selection& selection);
  // What create is given: the archived definition, viewOn renamed.
  const bson_t* options() const { return renamed_ ? renamed_.get() : archived_; }
  // Whether a view that a server lists with `listed` as its options is this
  // one as restored: the same fields in the same order, pipeline and
  // collation as the server spelled them when the archive was made.
  bool definedAs(const bson_t& listed) const;

 private:
  const bson_t* archived_;
  std::string viewOn_;
  mongo::BsonPtr renamed_;
};

}  // namespace kelvane::backup
