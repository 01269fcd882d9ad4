// Must compile: checking builds on the hash file's format, the core and the system helpers.
#include "hashfile/hash_file.h"
#include "system/progress_bar.h"
#include "core/simd.h"
