// Must not compile: checking reads files; it needs nothing of the run that writes them.
#include "pipeline/hasher.h"
