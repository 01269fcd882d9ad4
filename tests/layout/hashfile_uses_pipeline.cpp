// Must not compile: the hash file's format sits below the run.
#include "pipeline/task.h"
