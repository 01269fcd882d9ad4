// Must compile: the GPU library builds on the core.
#include "gpu_context.h"
#include "poc_hashing.h"
