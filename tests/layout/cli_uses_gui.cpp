// Must not compile: the command line needs no window library (kest-hasher-gui is its own program).
#include "gui/gui.h"
