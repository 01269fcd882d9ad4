// The plan document: any text is a plan or an Error (Input), never a crash or
// another exception; a plan read back from its own encoding is the same plan.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/error.h"
#include "hashfile/farm_plan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    kest::FarmPlan plan;
    try {
        plan = kest::decode_farm_plan(text, "plan.json");
    } catch (const kest::Error& error) {
        if (error.kind != kest::ErrorKind::Input) std::abort();
        return 0;
    }
    for (const kest::PlanPart& part : plan.parts) {
        if (&kest::part_named(plan, part.name, "plan.json") != &part) std::abort();
        for (const kest::PlanFile& file : part.files) (void)kest::describe_plan_file(plan, part, file);
    }
    if (kest::decode_farm_plan(kest::encode_farm_plan(plan), "again") != plan) std::abort();
    return 0;
}
