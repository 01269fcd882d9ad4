// Must not compile: checking sits above the pipeline.
#include "check_run.h"
