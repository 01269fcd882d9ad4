// Must compile: the control case, so that the others fail for their include alone.
#include "poc_hashing.h"
#include "disk.h"
