# Sourced by the scripts that configure build directories: Ninja, where it is
# installed, for new ones (it schedules every target's compiles at once, where
# make waits at the end of each target). A directory keeps the generator it was
# made with; CMAKE_GENERATOR given by the caller wins.
if command -v ninja >/dev/null; then
  export CMAKE_GENERATOR="${CMAKE_GENERATOR:-Ninja}"
fi
