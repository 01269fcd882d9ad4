// Must not compile: the core sits below the GPU library.
#include "gpu/gpu_context.h"
