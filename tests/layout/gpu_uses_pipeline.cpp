// Must not compile: the GPU library sits below the pipeline.
#include "gpu_context.h"
#include "channel.h"
