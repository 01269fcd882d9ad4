// Writer throughput: full buffers of junk pushed through the real writer
// thread into a real hash file (no hashing), reported in MiB/s.
//   kest_writer_bench DIR NONCES BUFFER_NONCES [--ddio]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "system/buffer.h"
#include "pipeline/hasher.h"
#include "core/poc_hashing.h"
#include "pipeline/run_events.h"
#include "system/disk.h"
#include "hashfile/hash_file.h"
#include "pipeline/held_hash_file.h"
#include "system/machine.h"
#include "system/text.h"
#include "pipeline/writer.h"

using namespace kest;

static void print_warning(const std::string& warning) { std::fputs(warning.c_str(), stderr); }

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s DIR NONCES BUFFER_NONCES [--ddio]\n", argv[0]);
        return 2;
    }
    auto task = std::make_shared<HasherTask>();
    task->path = argv[1];
    task->numeric_id = 1;
    task->nonces = std::strtoull(argv[2], nullptr, 10);
    const uint64_t buffer_nonces = std::strtoull(argv[3], nullptr, 10);
    // Direct I/O is the default; only the exact fourth argument "--ddio" switches to buffered
    // writes, and any other word there leaves direct I/O on.
    task->direct_io = !(argc > 4 && std::strcmp(argv[4], "--ddio") == 0);
    const std::string file = hash_file_path(task->path, task->numeric_id, task->start_nonce, task->nonces);
    // The name depends on the arguments alone, so a repeated run can meet the file of an
    // interrupted one; it goes before the new file is created.
    std::filesystem::remove(file);
    std::shared_ptr<HeldHashFile> held;
    try {
        // The sector size is looked up only for direct I/O; buffered runs pass 0. A failure here
        // ends the program with status 1 before any thread or channel exists.
        held = create_hash_file(file, task->nonces * NONCE_SIZE, task->direct_io,
                                task->direct_io ? get_sector_size(task->path, print_warning) : 0, print_warning);
    } catch (const Error& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }

    // Two buffers circulate: the pool channel brings them back from the writer, the full channel
    // hands them to it. Both are primed into the pool before the writer thread starts, so its
    // capacity must be at least the number of buffers or the second send would wait with nobody
    // receiving.
    auto [pool_tx, pool_rx] = make_bounded_channel<PoolMessage>(2);
    auto [full_tx, full_rx] = make_bounded_channel<FullBuffer>(2);
    for (int i = 0; i < 2; ++i) {
        auto buffer = PageAlignedByteBuffer::create(buffer_nonces * NONCE_SIZE);
        std::memset(buffer.base(), 0x5a + i, buffer.length());  // touch every page before timing
        pool_tx.send(PoolMessage{nullptr, std::move(buffer)});
    }
    NoObserver observer;
    const RunHooks hooks;
    auto control = std::make_shared<RunControl>(nullptr);
    const auto start = std::chrono::steady_clock::now();
    RoleThread writer = create_writer_thread({task, 0, full_rx, pool_tx, nullptr, &observer, &hooks, control, held, 0});
    // Plays the scheduler: every buffer it gets back goes straight to the writer again.
    for (uint64_t sent = 0; sent < task->nonces; sent += buffer_nonces) {
        // An empty result means no more buffers will come back, so the loop stops early and the
        // failure, if any, is reported after the join.
        auto returned = pool_rx.recv();
        if (!returned) break;
        // The last buffer may be partly used: 1000 nonces in buffers of 300 are sent as 300, 300,
        // 300 and 100.
        full_tx.send(FullBuffer{std::move(returned->buffer), std::min(buffer_nonces, task->nonces - sent)});
    }
    writer.join();
    // Taken after the join, so the time covers everything the writer does until its thread ends,
    // not just the handing over of buffers.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Computed from the requested nonces, not from what was written, so the rate means nothing on
    // a line that ends in FAILED.
    const double mib = double(task->nonces * NONCE_SIZE) / 1048576.0;
    std::printf("writer: %.0f MiB in %.2f s = %.1f MiB/s (%s, buffers of %llu nonces)%s\n", mib, seconds, mib / seconds,
                task->direct_io ? "direct i/o" : "buffered", (unsigned long long)buffer_nonces,
                control->failed() ? (" FAILED: " + control->error().text()).c_str() : "");
    std::filesystem::remove(file);
    return control->failed() ? 1 : 0;
}
