// `check --plan FILE`: one machine's part of a farm against its plan. Every
// planned file must be there, complete and correct; no two files of the
// account may overlap; and a file of the account in the part's directories
// that the plan does not know is reported too.
#pragma once

#include <functional>
#include <iosfwd>

#include "check/check_types.h"
#include "hashfile/farm_plan.h"

namespace kest {

// The report of the part's directories, limited to the plan's account, with
// the plan's findings among its problems ("missing", "not in the plan").
CheckReport check_plan_part(const FarmPlan& plan, const PlanPart& part, const CheckOptions& options,
                            const std::function<void(const FileReport&)>& on_file);

// Prints it as `check` does; returns the exit status (0 only when all is well).
int run_plan_check(const FarmPlan& plan, const PlanPart& part, const CheckOptions& options, std::ostream& out);

}  // namespace kest
