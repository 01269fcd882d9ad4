// Job recipes for a plan: one Slurm batch script or one Kubernetes Job per
// part, each pinned to the part's machine, stopped early enough to stop
// cleanly, and run again (not failed) when it was stopped.
#pragma once

#include <string>
#include <vector>

#include "hashfile/farm_plan.h"

namespace kest {

// Seconds between the stop signal and the end of a job's time (Slurm) or
// grace period (Kubernetes): a stop writes what is in memory first.
inline constexpr int STOP_SECONDS = 300;

struct Recipe {
    std::string name;  // a file name
    std::string text;
};

// `plan_path`: the plan as every machine sees it (Slurm: an absolute path on
// a shared file system; Kubernetes: its file name, stored in a ConfigMap).
// Throws Error (Input) naming the part when its name cannot be a host's.
std::vector<Recipe> slurm_recipes(const FarmPlan& plan, const std::string& plan_path);
std::vector<Recipe> kubernetes_recipes(const FarmPlan& plan, const std::string& plan_name);

}  // namespace kest
