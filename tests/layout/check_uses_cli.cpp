// Must not compile: the front ends sit on top of checking.
#include "cli/cli.h"
