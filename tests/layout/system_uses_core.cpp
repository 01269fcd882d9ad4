// Must not compile: the core and the system layer do not use each other.
#include "core/poc_hashing.h"
