// Must compile: the control case, so that the others fail for their include alone.
#include "core/poc_hashing.h"
#include "system/disk.h"
