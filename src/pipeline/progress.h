// Progress messages from a run to a front end.
#pragma once

#include <string>
#include <variant>

namespace kest {

// Progress messages to a front end; the variant index is the message tag.
namespace progress {
struct Log {
    std::string text;
};
struct HashingProgress {
    float fraction;
};
struct WritingProgress {
    float fraction;
};
struct HashingSpeed {
    double nonces_per_minute;
};
struct WritingSpeed {
    double mib_per_second;
};
struct Error {
    std::string text;
};
struct Completed {};
}  // namespace progress

using ProgressUpdate = std::variant<progress::Log, progress::HashingProgress, progress::WritingProgress,
                                    progress::HashingSpeed, progress::WritingSpeed, progress::Error,
                                    progress::Completed>;

}  // namespace kest
