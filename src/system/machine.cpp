// What the run asks of the machine: processor, memory, cores,
// and a lower priority for the threads that hash.
#include <cpuid.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "common/error.h"
#include "system/error_text.h"
#include "system/machine.h"
#include "system/text.h"

namespace kest {
namespace {

// The weakest nice value Linux offers; threads created later inherit it.
constexpr int lowest_priority_nice = 19;

// Finds the line whose text before the colon is exactly `key` and reads its number, so that
// "MemTotal:  16384 kB" gives 16384. A missing key or a value that is not a plain decimal gives
// nullopt.
std::optional<uint64_t> meminfo_kib(const std::string& meminfo, std::string_view key) {
    std::istringstream lines(meminfo);
    for (std::string line; std::getline(lines, line);) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos || std::string_view(line).substr(0, colon) != key) continue;
        std::string_view value = trim_white_space(std::string_view(line).substr(colon + 1));
        // The unit has to go first, since parse_unsigned accepts nothing after the digits.
        if (value.ends_with(" kB")) value.remove_suffix(3);
        return parse_unsigned(trim_white_space(value));
    }
    return std::nullopt;
}

// Joins the registers' bytes as they lie in memory, low byte first on x86, which is the order in
// which cpuid packs its text.
std::string cpuid_text(std::initializer_list<unsigned> registers) {
    std::string text;
    for (const unsigned value : registers) text.append(reinterpret_cast<const char*>(&value), sizeof value);
    return text;
}

}  // namespace

void set_low_prio() {
    // On Linux a thread id given with PRIO_PROCESS changes that thread alone, so the calling
    // thread's id is used and not the process's.
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), lowest_priority_nice) != 0) {
        throw Error(ErrorKind::System, system_error_text(errno), system_error_text(errno));
    }
}

std::optional<MemoryInfo> read_memory_info() {
    std::ifstream file("/proc/meminfo");
    std::stringstream contents;
    contents << file.rdbuf();
    const std::optional<uint64_t> total = meminfo_kib(contents.str(), "MemTotal");
    const std::optional<uint64_t> available = meminfo_kib(contents.str(), "MemAvailable");
    // Both numbers or none: a file that cannot be read leaves the text empty and ends here too.
    if (!total || !available) return std::nullopt;
    return MemoryInfo{*total, *available};
}

std::string cpu_name() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // This leaf returns the highest extended leaf in eax. The brand string needs 0x80000002 to
    // 0x80000004, each giving 16 bytes, 48 in all.
    __cpuid(0x80000000u, eax, ebx, ecx, edx);
    if (eax >= 0x80000004u) {
        std::string brand;
        for (unsigned leaf = 0x80000002u; leaf <= 0x80000004u; ++leaf) {
            __cpuid(leaf, eax, ebx, ecx, edx);
            brand += cpuid_text({eax, ebx, ecx, edx});
        }
        // Cuts the NUL padding at the end. If there is nothing but NULs, npos + 1 wraps to 0 and
        // the whole text is erased.
        brand.erase(brand.find_last_not_of('\0') + 1);
        return std::string(trim_white_space(brand));
    }
    // Without a brand string the vendor string serves; its twelve bytes come in ebx, edx, ecx, in
    // that order.
    __cpuid(0, eax, ebx, ecx, edx);
    return std::string(trim_white_space(cpuid_text({ebx, edx, ecx})));
}

unsigned logical_processor_count() {
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 on failure, which must not turn into a huge unsigned count.
    return count > 0 ? static_cast<unsigned>(count) : 0;
}

std::vector<int> allowed_cores() {
    // The mask may be wider than the default cpu_set_t on very large machines.
    for (int capacity = CPU_SETSIZE;; capacity *= 2) {
        const size_t bytes = CPU_ALLOC_SIZE(capacity);
        const auto free_mask = [](cpu_set_t* set) { CPU_FREE(set); };
        std::unique_ptr<cpu_set_t, decltype(free_mask)> mask(CPU_ALLOC(capacity), free_mask);
        if (!mask) return {};
        CPU_ZERO_S(bytes, mask.get());
        if (sched_getaffinity(0, bytes, mask.get()) != 0) {
            // EINVAL means that the kernel's mask is wider than this one, so the next round
            // doubles the capacity. The last try is at 1 << 20; after that, or on another error,
            // the list is empty.
            if (errno == EINVAL && capacity < (1 << 20)) continue;
            return {};
        }
        std::vector<int> cores;
        for (int core = 0; core < capacity; ++core) {
            if (CPU_ISSET_S(core, bytes, mask.get())) cores.push_back(core);
        }
        return cores;
    }
}

unsigned allowed_core_count() { return static_cast<unsigned>(allowed_cores().size()); }

std::string host_name() {
    // The zeroed last byte is kept out of the call, so a name cut short is still terminated.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

}  // namespace kest
