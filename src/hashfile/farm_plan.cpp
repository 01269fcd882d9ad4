/*
 * Makes, reads and edits farm plans, JSON documents that give an account's nonce ranges to
 * directories, grouped in named parts. A plan is computed by laying files end to end over a list
 * of targets, and is then encoded as text; decoding checks such a text and refuses it whole at the
 * first problem. The two editing functions change the document itself, so that its keys keep their
 * order, instead of encoding a decoded plan. Each of them decodes its own result before returning
 * it, so an edit that breaks a rule of the format throws.
 */
#include "hashfile/farm_plan.h"

#include <algorithm>
#include <limits>
#include <set>
#include <nlohmann/json.hpp>

#include "common/error.h"
#include "core/poc_hashing.h"
#include "core/shabal256.h"
#include "hashfile/hash_file.h"
#include "system/stage_request.h"

namespace kest {

namespace {

using nlohmann::json;

// Range checks compare with the room left below this instead of adding first, as an unsigned sum
// would wrap without notice.
constexpr uint64_t LAST_NONCE = std::numeric_limits<uint64_t>::max();

// Targets that name the same part share it even when others stand between them, and parts keep the
// order of their first mention. The reference leads into plan.parts, so it must not be used after
// a later call, which may append and move them.
PlanPart& part_for(FarmPlan& plan, const std::string& name) {
    for (PlanPart& part : plan.parts) {
        if (part.name == name) return part;
    }
    plan.parts.push_back({name, {}});
    return plan.parts.back();
}

// Rounds down to a multiple of the alignment, which must not be 0: 1000 nonces at 64 give 960.
uint64_t whole_alignments(uint64_t nonces, uint64_t alignment) { return nonces / alignment * alignment; }

// The target's files from `next` on; `next` moves past them.
void add_target_files(const PlanTarget& target, uint64_t max_file_nonces, uint64_t& next, PlanPart& part) {
    // An alignment of 0 is taken as 1, since it is divided by below.
    const uint64_t alignment = std::max<uint64_t>(target.alignment_nonces, 1);
    uint64_t left = whole_alignments(target.bytes / NONCE_SIZE, alignment);
    if (left == 0) {
        throw Error(ErrorKind::Input, "Error: " + target.entry +
                                          " has room for no file: " + std::to_string(target.bytes) +
                                          " bytes, less than " + std::to_string(alignment) + " nonces (" +
                                          std::to_string(alignment * NONCE_SIZE) + " bytes)");
    }
    // Without a limit one file takes all the target's nonces. A limit is rounded down too, so that
    // each file, the last one included, is a multiple of the alignment.
    const uint64_t per_file = max_file_nonces == 0 ? left : whole_alignments(max_file_nonces, alignment);
    if (per_file == 0) {
        throw Error(ErrorKind::Input, "Error: --n " + std::to_string(max_file_nonces) + " is below one file of " +
                                          std::to_string(alignment) + " nonces for " + target.entry);
    }
    // The first file is the largest, at the smaller of the two counts. A limit above what one file
    // holds is therefore accepted when the target itself is small enough.
    if (std::min(left, per_file) > MAX_FILE_NONCES) {
        throw Error(ErrorKind::Input, "Error: " + target.entry + ": a file of " +
                                          std::to_string(std::min(left, per_file)) +
                                          " nonces is beyond what one hash file holds (" +
                                          std::to_string(MAX_FILE_NONCES) + "); give --n to split it");
    }
    // With room for 960 nonces, a limit of 400 and an alignment of 64, the files get 384, 384 and
    // 192.
    while (left > 0) {
        const uint64_t count = std::min(left, per_file);
        // count is at least 1, so count - 1 cannot wrap. Testing the file's last nonce, not its
        // end, lets a file finish exactly on LAST_NONCE.
        if (count - 1 > LAST_NONCE - next) {
            throw Error(ErrorKind::Input, "Error: the plan goes beyond the largest nonce number at " + target.entry);
        }
        part.files.push_back({target.directory, {next, count}, target.mount_point, target.uuid, {}});
        next += count;  // 0 only after the very last nonce, which nothing may follow
        left -= count;
        // Without this, the remaining nonces would be planned from 0 again.
        if (next == 0 && left > 0) {
            throw Error(ErrorKind::Input, "Error: the plan goes beyond the largest nonce number at " + target.entry);
        }
    }
}

// Does not return, so the readers below can go straight on to use a value once their checks have
// passed.
[[noreturn]] void malformed(const std::string& source, const std::string& where, const std::string& what) {
    throw Error(ErrorKind::Input, "Error: " + source + ": " + where + ": " + what);
}

// The tests run in this order because at() on a missing key would throw the JSON library's own
// exception, without the source and the place. Values such as -1, 1.5 or "64" are refused, not
// converted.
uint64_t unsigned_at(const json& object, const char* key, const std::string& source, const std::string& where) {
    if (!object.is_object() || !object.contains(key) || !object.at(key).is_number_unsigned()) {
        malformed(source, where, std::string("\"") + key + "\" is missing or not an unsigned number");
    }
    return object.at(key).get<uint64_t>();
}

std::string text_at(const json& object, const char* key, const std::string& source, const std::string& where) {
    if (!object.is_object() || !object.contains(key) || !object.at(key).is_string() ||
        object.at(key).get<std::string>().empty()) {
        malformed(source, where, std::string("\"") + key + "\" is missing or not a non-empty text");
    }
    return object.at(key).get<std::string>();
}

// Returns a reference into the object, so the parsed document has to outlive the loop over the
// list.
const json& array_at(const json& object, const char* key, const std::string& source, const std::string& where) {
    if (!object.is_object() || !object.contains(key) || !object.at(key).is_array()) {
        malformed(source, where, std::string("\"") + key + "\" is missing or not a list");
    }
    return object.at(key);
}

// What `plan` itself never writes: a count a run would round into another
// file, one beyond the resume record, or a file past the largest nonce.
void check_count(NonceRange range, const std::string& source, const std::string& at) {
    const std::string count = "\"count\" " + std::to_string(range.count);
    // Has to come first: for a count of 0 the count - 1 in the last test would wrap.
    if (range.count == 0) malformed(source, at, "\"count\" is 0");
    if (range.count % PLAN_ALIGNMENT_NONCES != 0) {
        malformed(source, at,
                  count + " is not whole 4096-byte sectors (a multiple of " + std::to_string(PLAN_ALIGNMENT_NONCES) +
                      " nonces), which a run would round into another file");
    }
    if (range.count > MAX_FILE_NONCES)
        malformed(source, at, count + " is beyond what one hash file holds (" + std::to_string(MAX_FILE_NONCES) + ")");
    // A planned file may end on the last nonce but not wrap into 0: a count of 64 starting 63
    // below LAST_NONCE passes, one nonce later it is refused.
    if (range.count - 1 > LAST_NONCE - range.start)
        malformed(source, at, "the file goes beyond the largest nonce number");
}

// A part's staging directory, by the rule of --stage.
std::string stage_at(const json& item, const std::string& source, const std::string& where) {
    // The empty text stands for no stage, and encode_part then leaves the key out.
    if (!item.contains("stage")) return "";
    const json& stage = item.at("stage");
    if (!stage.is_string()) malformed(source, where, "\"stage\" is not a text (DIR or DIR:SIZE)");
    // Parsed only as a check. The text is returned as it was written, so encoding gives back the
    // same stage.
    if (!parse_stage_request(stage.get<std::string>())) {
        malformed(source, where,
                  "\"stage\": " + stage_request_problem(stage.get<std::string>()) + ", e.g. \"/mnt/ssd:128GiB\"");
    }
    return stage.get<std::string>();
}

PlanPart decode_part(const json& item, const std::string& source, const std::string& where) {
    PlanPart part{text_at(item, "name", source, where), {}};
    part.stage = stage_at(item, source, where + " (\"" + part.name + "\")");
    size_t index = 0;
    for (const json& file : array_at(item, "files", source, where)) {
        // Parts and files are numbered from 1 in messages, with the part's name beside its number.
        const std::string at = where + " (\"" + part.name + "\") file " + std::to_string(++index);
        PlanFile planned{text_at(file, "dir", source, at),
                         {unsigned_at(file, "start", source, at), unsigned_at(file, "count", source, at)},
                         "",
                         "",
                         {}};
        check_count(planned.range, source, at);
        if (file.contains("mount")) {
            planned.mount_point = text_at(file, "mount", source, at);
            // The uuid may be empty but not absent, as encode_file writes the key whenever there
            // is a mount point. Without "mount" a uuid is not read.
            if (!file.contains("uuid") || !file.at("uuid").is_string())
                malformed(source, at, "\"uuid\" is missing or not a text beside \"mount\"");
            planned.uuid = file.at("uuid").get<std::string>();
        }
        if (file.contains("replaces")) {
            for (const json& old : array_at(file, "replaces", source, at)) {
                if (!old.is_string() || old.get<std::string>().empty())
                    malformed(source, at, "\"replaces\" holds what is not a non-empty text");
                planned.replaces.push_back(old.get<std::string>());
            }
        }
        part.files.push_back(planned);
    }
    return part;
}

// Every pair of files (and parts' names) must differ: a plan is refused
// whole. Sorted, not compared pair by pair: plans run to 100,000 files.
void check_disjoint(const FarmPlan& plan, const std::string& source) {
    // Leads from an index in ranges back to its part and file. Both lists grow together, so one
    // index serves both, and the pointers hold because the plan is not changed meanwhile.
    struct Located {
        const PlanPart* part;
        const PlanFile* file;
    };
    std::vector<Located> all;
    std::vector<NonceRange> ranges;
    std::set<std::string> names;
    for (size_t p = 0; p < plan.parts.size(); ++p) {
        // part_named and part_object stop at the first match, so a second part of the same name
        // could not be reached.
        if (!names.insert(plan.parts[p].name).second) {
            malformed(source, "part " + std::to_string(p + 1), "a second part named \"" + plan.parts[p].name + "\"");
        }
        for (const PlanFile& file : plan.parts[p].files) {
            all.push_back({&plan.parts[p], &file});
            ranges.push_back(file.range);
        }
    }
    std::optional<std::pair<size_t, size_t>> first;
    // Returning false ends the search at the first pair, which is enough to refuse the plan.
    visit_overlapping_pairs(ranges, [&](size_t i, size_t j) {
        first = {i, j};
        return false;
    });
    if (!first) return;
    const Located& a = all[first->first];
    const Located& b = all[first->second];
    throw Error(ErrorKind::Input, "Error: " + source + ": the files " + describe_plan_file(plan, *a.part, *a.file) +
                                      " and " + describe_plan_file(plan, *b.part, *b.file) + " overlap in " +
                                      describe_nonces(*overlap_of(a.file->range, b.file->range)));
}

using ordered = nlohmann::ordered_json;

ordered encode_file(const PlanFile& file) {
    ordered item{{"dir", file.directory}, {"start", file.range.start}, {"count", file.range.count}};
    if (!file.mount_point.empty()) item["mount"] = file.mount_point;
    // Depends on the mount point, not on the uuid: an empty uuid is written too, because
    // decode_part demands the key beside "mount".
    if (!file.mount_point.empty()) item["uuid"] = file.uuid;
    if (!file.replaces.empty()) item["replaces"] = file.replaces;
    return item;
}

ordered encode_part(const PlanPart& part, ordered files) {
    ordered item{{"name", part.name}};
    if (!part.stage.empty()) item["stage"] = part.stage;
    item["files"] = std::move(files);
    return item;
}

// Where encode_part puts it, after the name, so that the part's other lines stay as they were.
void set_stage(ordered& part, const std::string& stage) {
    // Setting a key that exists keeps its place, whereas a new key goes to the end of an ordered
    // object. With no name to put it after, the end will do.
    if (part.contains("stage") || !part.contains("name")) {
        part["stage"] = stage;
        return;
    }
    // Rebuilt key by key, as the ordered object offers no such insertion by key. The values are
    // moved out, so the part is whole again only after the assignment at the end.
    ordered changed = ordered::object();
    for (auto& [key, value] : part.items()) {
        changed[key] = std::move(value);
        if (key == "name") changed["stage"] = stage;
    }
    part = std::move(changed);
}

// The document as written, its keys in their order, to be edited in place.
ordered parse_in_order(const std::string& text, const std::string& source) {
    // The last argument turns the parser's exceptions off: bad text gives a discarded value, which
    // the next test reports with the source's name.
    ordered document = ordered::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object() || !document.contains("parts") ||
        !document.at("parts").is_array())
        malformed(source, "the document", "not a plan");
    return document;
}

ordered* part_object(ordered& document, const std::string& name) {
    for (ordered& part : document.at("parts")) {
        // Entries that are not objects are passed over first, since value() throws on them. The
        // pointer returned leads into the document and may not outlast an append to its parts.
        if (part.is_object() && part.value("name", "") == name) return &part;
    }
    return nullptr;
}

// Appends `text` to `bytes` with its length, so that no two lists of texts read alike.
void add_field(std::string& bytes, const std::string& text) { bytes += std::to_string(text.size()) + ":" + text + ";"; }

}  // namespace

FarmPlan compute_farm_plan(uint64_t numeric_id, uint64_t start_nonce, const std::vector<PlanTarget>& targets,
                           uint64_t max_file_nonces) {
    FarmPlan plan{numeric_id, {}};
    // Runs on from target to target, so the plan's files follow each other without gaps in the
    // order of the targets, whichever parts they belong to.
    uint64_t next = start_nonce;
    bool wrapped = false;
    for (const PlanTarget& target : targets) {
        if (wrapped)
            throw Error(ErrorKind::Input, "Error: the plan goes beyond the largest nonce number at " + target.entry);
        add_target_files(target, max_file_nonces, next, part_for(plan, target.part));
        // A target adds at least one nonce, so 0 here means that its last file ended on the last
        // nonce, not that the plan began at 0. The plan may stop there; another target is refused.
        wrapped = next == 0;
    }
    return plan;
}

std::string encode_farm_plan(const FarmPlan& plan) {
    // In the order the format is documented, not sorted by key.
    ordered parts = ordered::array();
    for (const PlanPart& part : plan.parts) {
        ordered files = ordered::array();
        for (const PlanFile& file : part.files) files.push_back(encode_file(file));
        parts.push_back(encode_part(part, files));
    }
    return ordered{{"version", FARM_PLAN_VERSION}, {"account", plan.numeric_id}, {"parts", parts}}.dump(2) + "\n";
}

FarmPlan decode_farm_plan(const std::string& text, const std::string& source) {
    const json document = json::parse(text, nullptr, false);
    if (document.is_discarded()) malformed(source, "the document", "not valid JSON");
    // Checked before the rest is read, so a plan of another version is reported as such and not as
    // one with missing keys.
    if (unsigned_at(document, "version", source, "the document") != FARM_PLAN_VERSION) {
        malformed(source, "\"version\"", "this program reads plans of version " + std::to_string(FARM_PLAN_VERSION));
    }
    FarmPlan plan{unsigned_at(document, "account", source, "the document"), {}};
    size_t index = 0;
    for (const json& item : array_at(document, "parts", source, "the document")) {
        plan.parts.push_back(decode_part(item, source, "part " + std::to_string(++index)));
    }
    // Waits until all parts are read, because files of different parts must not overlap either.
    check_disjoint(plan, source);
    return plan;
}

std::optional<size_t> part_index_named(const FarmPlan& plan, const std::string& name) {
    for (size_t i = 0; i < plan.parts.size(); ++i) {
        if (plan.parts[i].name == name) return i;
    }
    return std::nullopt;
}

// The reference leads into the plan, which must outlive it. On failure the message lists the parts
// there are.
const PlanPart& part_named(const FarmPlan& plan, const std::string& name, const std::string& source) {
    if (const auto index = part_index_named(plan, name)) return plan.parts[*index];
    std::string names;
    for (const PlanPart& part : plan.parts) names += (names.empty() ? "" : ", ") + part.name;
    throw Error(ErrorKind::Input,
                "Error: " + source + " has no part named \"" + name + "\" (its parts: " + names + ")");
}

// For account 7, a part "a" and a file of 64 nonces from 0 in /mnt/d1 this gives "a:/mnt/d1
// 7_0_64", assuming no more than the usual name pattern.
std::string describe_plan_file(const FarmPlan& plan, const PlanPart& part, const PlanFile& file) {
    return part.name + ":" + file.directory + " " + hash_file_name(plan.numeric_id, file.range.start, file.range.count);
}

// A short fingerprint of the account, the parts' names and their ranges, in order. Directories,
// mounts, stages and replaced directories stay out of it, so replace_plan_directory does not
// change a plan's identity. Any change to the bytes put together here changes the identity of
// existing plans.
std::string plan_identity(const FarmPlan& plan) {
    std::string bytes = "plan 1;" + std::to_string(plan.numeric_id) + ";";
    for (const PlanPart& part : plan.parts) {
        add_field(bytes, part.name);
        // The number of files goes before their ranges, so that the end of one part cannot be read
        // as the start of the next.
        bytes += std::to_string(part.files.size()) + ";";
        for (const PlanFile& file : part.files)
            bytes += std::to_string(file.range.start) + "+" + std::to_string(file.range.count) + ";";
    }
    const ShabalDigest digest = shabal256({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    static constexpr char HEX[] = "0123456789abcdef";
    std::string identity;
    // The first 8 bytes of the digest give 16 digits, the high half of each byte first: 163
    // becomes "a3".
    for (size_t k = 0; k < 8; ++k) {
        identity += HEX[digest[k] >> 4];
        identity += HEX[digest[k] & 15];
    }
    return identity;
}

// The value for a plan without files is 0, while no value means that the last nonce is taken and
// nothing can follow.
std::optional<uint64_t> nonce_after_plan(const FarmPlan& plan) {
    bool any = false;
    uint64_t last = 0;  // the largest last nonce
    for (const PlanPart& part : plan.parts) {
        for (const PlanFile& file : part.files) {
            // Works with last nonces because the end of a file on LAST_NONCE would wrap to 0 and
            // lose to the others. A file of 64 from 64 gives 127, and the result is 128. Counts
            // must be at least 1, as computed and decoded plans have them.
            last = std::max(last, file.range.start + (file.range.count - 1));
            any = true;
        }
    }
    // last alone cannot tell: it is 0 as well for a plan of the single nonce 0, whose result is 1.
    if (!any) return 0;
    if (last == LAST_NONCE) return std::nullopt;
    return last + 1;
}

std::string extend_plan_document(const std::string& text, const FarmPlan& added, const std::string& source) {
    ordered document = parse_in_order(text, source);
    if (!document.contains("account") || document.at("account") != added.numeric_id)
        malformed(source, "\"account\"", "the plan is of another account than " + std::to_string(added.numeric_id));
    for (const PlanPart& part : added.parts) {
        ordered files = ordered::array();
        for (const PlanFile& file : part.files) files.push_back(encode_file(file));
        // Looked up anew for each part, since appending a part to the document may move the
        // others.
        if (ordered* existing = part_object(document, part.name)) {
            for (ordered& file : files) existing->at("files").push_back(std::move(file));
            // An added part without a stage leaves the existing stage as it is.
            if (!part.stage.empty()) set_stage(*existing, part.stage);
        } else {
            document.at("parts").push_back(encode_part(part, std::move(files)));
        }
    }
    std::string extended = document.dump(2) + "\n";
    // Decoded only for its checks: added files that overlap planned ones, for example, throw here
    // before the text is returned.
    decode_farm_plan(extended, source);
    return extended;
}

std::string replace_plan_directory(const std::string& text, const DirectoryReplacement& replacement,
                                   const std::string& source) {
    // Decoding first settles the document's shape. The edits below rely on it: the part exists,
    // its name is unique, and its "files" is a list.
    const FarmPlan plan = decode_farm_plan(text, source);
    const PlanPart& planned = part_named(plan, replacement.part, source);
    ordered document = parse_in_order(text, source);
    // part_named has thrown already if there is no such part, so the pointer is not null.
    ordered& files = part_object(document, replacement.part)->at("files");
    size_t moved = 0;
    std::string directories;
    // The decoded files and the document's entries come from the same text in the same order, so k
    // means the same file in both.
    for (size_t k = 0; k < planned.files.size(); ++k) {
        const PlanFile& file = planned.files[k];
        if (file.directory != replacement.old_directory) {
            // Each directory is listed once for the message. The space and the comma around it
            // keep /mnt/a from being taken as found inside /mnt/ab.
            if (directories.find(" " + file.directory + ",") == std::string::npos)
                directories += " " + file.directory + ",";
            continue;
        }
        ordered& item = files.at(k);
        item["dir"] = replacement.new_directory;
        // Both keys go first, for without a new mount point the old pair would stay and describe
        // the former directory.
        item.erase("mount");
        item.erase("uuid");
        if (!replacement.mount_point.empty()) {
            item["mount"] = replacement.mount_point;
            item["uuid"] = replacement.uuid;
        }
        // A directory is noted once per file: moved from A to B, back to A and to B again, the
        // file lists A and B. A missing list is created by the append.
        if (std::find(file.replaces.begin(), file.replaces.end(), file.directory) == file.replaces.end())
            item["replaces"].push_back(file.directory);
        ++moved;
    }
    if (moved == 0) {
        // Drops the comma after the last directory; the text is empty when the part has no files.
        if (!directories.empty()) directories.pop_back();
        throw Error(ErrorKind::Input, "Error: " + source + ": part \"" + replacement.part + "\" has no file in " +
                                          replacement.old_directory + " (its directories:" + directories + ")");
    }
    std::string replaced = document.dump(2) + "\n";
    // Applies the format's rules to the new values too: an empty new directory, for example, is
    // refused here.
    decode_farm_plan(replaced, source);
    return replaced;
}

}  // namespace kest
