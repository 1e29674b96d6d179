#pragma once

#include <optional>
#include <string_view>

#include "backup/verify.h"
#include "cmd/report/json_document.h"

// The findings verify's document holds, which drill's holds too.
namespace kelvane::cmd {

// {"passed": …, "state": …}; a finding not judged has a null `passed`.
Json findingJson(std::optional<bool> passed, std::string_view state);

// The judgement made of the key; the problem it raised, if any, is the
// first of the report's, since the key is judged before the probe runs.
Json keyFindingJson(const backup::VerifyReport& report);

// The live probe. `searched` says whether it looked through a database; a
// probe that failed, or found the database empty, raised the report's last
// problem.
Json probeFindingJson(const backup::VerifyReport& report, bool searched);

// The archive read whole and every checksum matched.
Json intactFindingJson();

// The key's and the probe's findings of a run that ended before judging them.
Json notRunKeyFindingJson();
Json notRunProbeFindingJson();

}  // namespace kelvane::cmd
