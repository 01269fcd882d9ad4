// Must not compile: the core sits below the pipeline.
#include "pipeline/task.h"
