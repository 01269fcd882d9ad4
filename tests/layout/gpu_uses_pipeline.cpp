// Must not compile: the GPU library sits below the pipeline.
#include "gpu/gpu_context.h"
#include "pipeline/gpu_worker.h"
