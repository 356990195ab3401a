# The package file of an installed varnel: find_package(varnel) gives the
# imported target varnel::varnel (the shared library and varnel.h).
include("${CMAKE_CURRENT_LIST_DIR}/varnelTargets.cmake")
