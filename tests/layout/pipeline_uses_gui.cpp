// Must not compile: the window is a front end on top of the pipeline.
#include "gui/gui_app.h"
