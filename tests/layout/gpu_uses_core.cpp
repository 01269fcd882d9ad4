// Must compile: the GPU library builds on the core.
#include "gpu/gpu_context.h"
#include "core/poc_hashing.h"
