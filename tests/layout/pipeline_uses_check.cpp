// Must not compile: checking sits above the pipeline.
#include "check/check_run.h"
