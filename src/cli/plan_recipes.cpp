/*
 * Builds the text of job files from a farm plan, one Slurm script or Kubernetes Job per part, and
 * leaves writing them to the caller. Both public functions first check all part names, because the
 * names go unquoted into file names, comments and Slurm directives. Then each part's index and
 * name give its file name through base_name, and the text is put together around a common header
 * that carries the plan's identity. Paths, which may hold almost any character, are quoted for the
 * shell or for YAML, or cleared of control characters when they stand in a comment.
 */
#include "cli/plan_recipes.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/version.h"

namespace kest {

namespace {

// What a scheduler takes as a machine's name, and so also as a file name,
// a Slurm directive and a Kubernetes label value: nothing a script could read
// as more than a name.
bool is_host_name(const std::string& name) {
    // 63 characters is the limit of a Kubernetes label value. The empty name has to be refused
    // first, as front() and back() need at least one character.
    if (name.empty() || name.size() > 63) return false;
    // isalnum is undefined for negative values, hence the cast. The first and last characters must
    // be plain: "node-1" passes, "node-" does not.
    const auto plain = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    if (!plain(name.front()) || !plain(name.back())) return false;
    return std::all_of(name.begin(), name.end(), [&](char c) { return plain(c) || c == '-' || c == '.' || c == '_'; });
}

// Goes through all parts before a recipe is built, so one bad name refuses the whole plan instead
// of leaving some jobs without the others.
void require_host_names(const FarmPlan& plan) {
    for (const PlanPart& part : plan.parts) {
        if (!is_host_name(part.name))
            throw Error(ErrorKind::Input, "Error: part \"" + part.name +
                                              "\" is not a machine's name (letters, digits, '.', '-', '_'; at most "
                                              "63): a job is pinned to its part's machine by that name");
    }
}

// A path in a comment line: control characters would end the comment.
std::string for_comment(std::string text) {
    for (char& c : text) {
        // Without the cast, a signed char from a UTF-8 path would be negative, count as less than
        // 0x20 and be replaced. With it, bytes from 0x80 up are kept.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return text;
}

// Nothing is expanded between single quotes, but a single quote cannot stand there itself. Each
// one closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// A JSON string is a YAML scalar too, and quotes whatever a path holds.
std::string yaml_quoted(const std::string& text) { return nlohmann::json(text).dump(); }

// Used for the node selector, as Kubernetes node names are lower case while a plan's part may be
// spelled otherwise.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Part 0 named "node1" gives "kest-hasher-0-node1". The index keeps the names of one plan's jobs
// apart whatever the parts are called.
std::string base_name(size_t index, const PlanPart& part) {
    return "kest-hasher-" + std::to_string(index) + "-" + part.name;
}

// `comment` begins both lines, so the result can stand in any format with line comments. The path
// passes through for_comment, as a newline in it would turn its remainder into live script or
// YAML.
std::string header(const FarmPlan& plan, size_t index, const std::string& plan_path, const char* comment) {
    const PlanPart& part = plan.parts[index];
    return std::string(comment) + " Part \"" + part.name + "\" (index " + std::to_string(index) + " of " +
           std::to_string(plan.parts.size()) + " parts) of the plan " + for_comment(plan_path) + ",\n" + comment +
           " identity " + plan_identity(plan) + ": it runs on " + part.name + " only.\n";
}

// Relies on PLAN and PART being set by the lines slurm_script puts before it. Traced for one
// signal: seen is 0, the trap raises signals to 1 and `wait` returns early, so the two differ and
// the loop goes round; now seen is 1, `wait` returns the run's own status and the loop ends.
// Status 130 or 143 then requeues the job and exits 0; any other status is passed on. SLURM_JOB_ID
// has an empty default because `set -u` would otherwise end the script when it is unset.
const char* SLURM_BODY = R"(
set -uo pipefail

# In the background, so that this shell hears Slurm's signal. A background
# command ignores SIGINT, so the stop is passed on as SIGTERM, which
# kest-hasher takes the same way: it stops cleanly and keeps what it wrote.
kest-hasher --plan "$PLAN" --part "$PART" "$@" &
child=$!
signals=0
trap 'signals=$((signals + 1)); kill -TERM "$child" 2>/dev/null || true' INT TERM
while :; do
    seen=$signals
    status=0
    wait "$child" || status=$?
    # A signal ends `wait` early; the run's own status comes with the next one.
    [ "$seen" = "$signals" ] && break
done

case $status in
    130 | 143)
        echo "kest-hasher stopped (exit status $status): the job is requeued to resume on $PART"
        scontrol requeue "${SLURM_JOB_ID:-}" || true
        exit 0
        ;;
esac
exit "$status"
)";

std::string slurm_script(const FarmPlan& plan, size_t index, const std::string& plan_path) {
    const PlanPart& part = plan.parts[index];
    const std::string name = base_name(index, part);
    const std::string seconds = std::to_string(STOP_SECONDS);
    // sbatch stops reading #SBATCH lines at the first command, so they all have to come before
    // PLAN= and the body. "B:" sends the signal to the batch shell alone, whose trap passes it on
    // to kest-hasher.
    return "#!/bin/bash\n" + header(plan, index, plan_path, "#") +
           "# Written by `kest-hasher plan --emit slurm`. Submit it with (kest-hasher's\n# options after it, e.g. "
           "--mem 6GiB)\n#\n#   sbatch " +
           name +
           ".sbatch [OPTION...]\n#\n"
           "# Slurm signals the script " +
           seconds +
           " s before the job's time ends; kest-hasher then\n"
           "# stops cleanly (exit status 130 or 143), which is no failure: the job is\n"
           "# requeued, on " +
           part.name +
           " again, and resumes the part's files. Stop it for good\n"
           "# with scancel. The log is appended to across requeues and submissions.\n"
           "#SBATCH --job-name=kest-hasher-" +
           std::to_string(index) + "\n#SBATCH --nodelist=" + part.name +
           "\n#SBATCH --ntasks=1\n#SBATCH --requeue\n#SBATCH --signal=B:INT@" + seconds +
           "\n#SBATCH --open-mode=append\n#SBATCH --output=" + name + ".log\n\nPLAN=" + shell_quoted(plan_path) +
           "\nPART=" + shell_quoted(part.name) + "\n" + SLURM_BODY;
}

// The paths the part's disks are mounted at (or its directories, when the
// plan knows no mount point), each once.
std::vector<std::string> host_paths(const PlanPart& part) {
    std::vector<std::string> paths;
    for (const PlanFile& file : part.files) {
        const std::string& path = file.mount_point.empty() ? file.directory : file.mount_point;
        // A container cannot mount two volumes at one path, so a disk that holds several files is
        // listed once. Files on /mnt/a, /mnt/a and, without a mount point, in /data/b give
        // "/mnt/a" and "/data/b", in the order first met.
        if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
    }
    return paths;
}

// The config map's name comes from kubernetes_job, so that the command shown here creates the very
// map the job mounts. Its key plan.json becomes the /plan/plan.json that the container is started
// with.
std::string kubernetes_header(const FarmPlan& plan, size_t index, const std::string& plan_path,
                              const std::string& config_map) {
    const std::string name = base_name(index, plan.parts[index]);
    return header(plan, index, plan_path, "#") +
           "# Written by `kest-hasher plan --emit k8s`. Store the plan, then apply:\n#\n"
           "#   kubectl create configmap " +
           config_map + " --from-file=plan.json=" + for_comment(plan_path) + "\n#   kubectl apply -f " + name +
           ".yaml\n#\n"
           "# A pod that is stopped (deleted, evicted, drained) gets SIGTERM, stops cleanly\n"
           "# within its grace period and keeps what it wrote (exit status 143). The pod\n"
           "# failure policy ignores exit 130 and 143: a new pod resumes the part on the same\n"
           "# machine without counting against backoffLimit. The disks are the machine's,\n"
           "# at the paths the plan names; the machine's /dev lets the run read each disk's\n"
           "# UUID (an unmounted or swapped disk is refused), and its state directory keeps\n"
           "# the machine's ledger across pods.\n";
}

std::string kubernetes_job(const FarmPlan& plan, size_t index, const std::string& plan_path) {
    const PlanPart& part = plan.parts[index];
    const std::string identity = plan_identity(plan);
    // The name follows from the plan's identity: all jobs of a plan share one map, and a plan with
    // another identity normally gets a map of its own beside it.
    const std::string config_map = "kest-plan-" + identity.substr(0, 8);
    // The index is quoted because label values must be strings, and YAML would read a bare 0 as a
    // number. Each line must end in a newline, which the indenting loop below relies on.
    const std::string labels = "    app.kubernetes.io/name: kest-hasher\n    kest-hasher/plan: \"" + identity +
                               "\"\n    kest-hasher/part-index: \"" + std::to_string(index) + "\"\n";
    std::string mounts, volumes;
    const std::vector<std::string> paths = host_paths(part);
    // The mount and the volume are written in the same step because they are matched by name. A
    // disk appears in the container at the path it has on the machine, so the plan's directories
    // hold there too. "type: Directory" keeps the pod from starting when the path is missing,
    // where it might otherwise be created empty.
    for (size_t k = 0; k < paths.size(); ++k) {
        const std::string volume = "disk-" + std::to_string(k);
        mounts += "            - name: " + volume + "\n              mountPath: " + yaml_quoted(paths[k]) + "\n";
        volumes += "        - name: " + volume + "\n          hostPath:\n            path: " + yaml_quoted(paths[k]) +
                   "\n            type: Directory\n";
    }
    std::string indented_labels;  // the pod's, two levels deeper
    // Copies one line per round, newline included, with four more spaces in front: a label
    // indented by 4 ends up at 8, below the pod template's "labels:".
    for (size_t at = 0, end; (end = labels.find('\n', at)) != std::string::npos; at = end + 1)
        indented_labels += "    " + labels.substr(at, end - at + 1);
    // The spacing is part of the YAML, so a moved space changes what a key belongs to.
    // containerName has to match the container "hasher", and podFailurePolicy is accepted only
    // with restartPolicy Never. The termination message is moved to /tmp because its default place
    // is under /dev, which is mounted read-only here. The node selector takes the lower-case name,
    // while --part gets the name as the plan spells it.
    return kubernetes_header(plan, index, plan_path, config_map) +
           "apiVersion: batch/v1\nkind: Job\nmetadata:\n"
           "  name: kest-" +
           identity.substr(0, 8) + "-part-" + std::to_string(index) + "\n  labels:\n" + labels +
           "spec:\n  backoffLimit: 3\n  podFailurePolicy:\n    rules:\n      - action: Ignore\n"
           "        onExitCodes:\n          containerName: hasher\n          operator: In\n"
           "          values: [130, 143]\n      - action: Ignore\n        onPodConditions:\n"
           "          - type: DisruptionTarget\n  template:\n    metadata:\n      labels:\n" +
           indented_labels +
           "    spec:\n      restartPolicy: Never\n      nodeSelector:\n        kubernetes.io/hostname: " +
           yaml_quoted(lower(part.name)) + "\n      terminationGracePeriodSeconds: " + std::to_string(STOP_SECONDS) +
           "\n      containers:\n        - name: hasher\n          image: " +
           yaml_quoted(std::string("kest-hasher:") + PROGRAM_VERSION) +
           "\n          command: [\"kest-hasher\", \"--plan\", \"/plan/plan.json\", \"--part\", " +
           yaml_quoted(part.name) +
           "]\n          env:\n            - name: KEST_HASHER_STATE_DIR\n"
           "              value: /var/lib/kest-hasher\n          terminationMessagePath: /tmp/termination-log\n"
           "          volumeMounts:\n            - name: plan\n              mountPath: /plan\n"
           "              readOnly: true\n            - name: host-dev\n              mountPath: /dev\n"
           "              readOnly: true\n            - name: state\n              mountPath: /var/lib/kest-hasher\n" +
           mounts + "      volumes:\n        - name: plan\n          configMap:\n            name: " + config_map +
           "\n        - name: host-dev\n          hostPath:\n            path: /dev\n            type: Directory\n"
           "        - name: state\n          hostPath:\n            path: /var/lib/kest-hasher\n"
           "            type: DirectoryOrCreate\n" +
           volumes;
}

}  // namespace

// plan_path is written into each script as the file kest-hasher opens, so it has to be valid on
// the machines that run the jobs.
std::vector<Recipe> slurm_recipes(const FarmPlan& plan, const std::string& plan_path) {
    require_host_names(plan);
    std::vector<Recipe> recipes;
    for (size_t k = 0; k < plan.parts.size(); ++k)
        recipes.push_back({base_name(k, plan.parts[k]) + ".sbatch", slurm_script(plan, k, plan_path)});
    return recipes;
}

// The path appears only in the manifests' comments, as the pods read the plan from the config map.
// A plan changed later reaches them only through a newly created map.
std::vector<Recipe> kubernetes_recipes(const FarmPlan& plan, const std::string& plan_name) {
    require_host_names(plan);
    std::vector<Recipe> recipes;
    for (size_t k = 0; k < plan.parts.size(); ++k)
        recipes.push_back({base_name(k, plan.parts[k]) + ".yaml", kubernetes_job(plan, k, plan_name)});
    return recipes;
}

}  // namespace kest
