// A run through a staging disk: for a hard disk fed by little memory. The
// nonces are hashed into slabs, each a scoop-major scratch hash file of many
// nonces on a fast disk, and every slab is then moved into the file with one
// request per scoop row, while the next slab is hashed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pipeline/hasher.h"

namespace kest {

// Why `text` gives a run no staging disk (none: it gives one); a benchmark,
// which writes no file, has nothing to stage. The window's Staging field
// says it; the command line's --stage and a plan's "stage" add their own example.
std::optional<std::string> stage_problem(std::string_view text, bool benchmark);

// Nonces per slab: half of `space` (two slabs are on the staging disk while
// one moves), in whole multiples of `alignment` nonces; 0 when not even one
// multiple fits.
uint64_t slab_nonces(uint64_t space, uint64_t alignment);

// The directory inside the staging directory that holds the slabs of one
// file: named by the file's name and by a digest of its full path, so that
// the files of several disks can share a staging directory. The digest only
// keeps files apart: a slab is named by its account, first nonce and count,
// which are all its bytes depend on, its size and record are checked as any
// hash file's, and it is moved only to its own nonces' place, so even two
// files sharing a directory would put no wrong byte in either.
std::string slab_directory(const std::string& stage_directory, const std::string& file_path);

// run_hashing for a task with `task.stage` set: the same events, with
// Written counting what is moved into the file, and the Completed counts the
// requests of the moves. The file's record claims a slab only once the slab
// is moved and flushed; a slab that is whole is moved by the next run without
// being hashed again. On `shared` the slabs are hashed on that pool.
RunOutcome run_staged_hashing(const HasherTask& task, RunObserver& observer, const RunHooks& hooks = {},
                              SharedHashing* shared = nullptr);

// run_staged_hashing when the task asks for staging, else run_hashing.
RunOutcome run_hashing_maybe_staged(const HasherTask& task, RunObserver& observer, const RunHooks& hooks = {},
                                    SharedHashing* shared = nullptr);

}  // namespace kest
