// The machine's ledger: every hash file this machine made, with its account,
// range, directory, file system and host, so that a new file of an account
// never takes nonces of another on any of the machine's disks, mounted or not.
// One line of JSON per file, appended under the file's lock and flushed:
// runs writing it at once wait for each other and lose nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hashfile/account_files.h"

namespace kest {

// KEST_HASHER_STATE_DIR when set (tests point it at a temporary directory);
// else /var/lib/kest-hasher for root, and $XDG_STATE_HOME/kest-hasher
// (~/.local/state/kest-hasher) for anyone else.
std::string ledger_directory();
std::string ledger_path();  // ledger_directory()/ledger.jsonl

struct LedgerEntry {
    uint64_t numeric_id = 0;
    NonceRange range;
    std::string directory;  // absolute
    std::string mount_point;
    std::string uuid;  // of the file system, when known
    std::string host;
};

// Every entry; none when there is no ledger yet. Throws Error (Input) naming
// the line when the ledger is damaged, with the way to rebuild it.
std::vector<LedgerEntry> read_ledger(const std::string& path);

// The account's files this machine knows outside `directory` (empty: all), named by
// path: entered files still there or on a disk not mounted as it was (a file
// gone from its mounted file system was removed), and the account's hash
// files in every directory the ledger knows.
std::vector<AccountFile> known_account_files(uint64_t numeric_id, const std::string& directory);

// Every directory the ledger knows, in the order first entered.
std::vector<std::string> known_directories();

// Enters a new file of `directory` before it is made, under the directory's
// lock (lock_directory) unless it is a plan's file entered ahead. Under the ledger's
// lock the entered files of the account are looked at once more: a file that
// overlaps one of them is refused (Error, Input, naming both) unless
// `allow_overlap`. A file entered already (a plan's, entered when its part
// first ran) is not entered twice. The file of the same range in a directory
// it `replaces` (a dead disk's, given up by `plan --replace`) is no overlap.
void enter_new_file(uint64_t numeric_id, NonceRange range, const std::string& directory, bool allow_overlap,
                    const std::vector<std::string>& replaces = {});

// The path by which known_account_files() names the file of `range` in `directory`.
std::string known_file_path(const std::string& directory, uint64_t numeric_id, NonceRange range);

// A new ledger of the hash files in `directories` (a damaged one is kept
// beside it as ledger.jsonl.damaged). Returns the number of files entered.
size_t rebuild_ledger(const std::vector<std::string>& directories);

}  // namespace kest
