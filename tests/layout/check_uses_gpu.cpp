// Must not compile: checking needs no OpenCL.
#include "gpu/gpu_context.h"
