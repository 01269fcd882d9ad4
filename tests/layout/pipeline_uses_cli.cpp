// Must not compile: the front ends sit on top of the pipeline.
#include "cli/cli.h"
