// Must compile: checking builds on the pipeline, the core and the system helpers.
#include "hash_file.h"
#include "progress_bar.h"
#include "simd.h"
