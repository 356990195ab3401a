# Installs the build tree into a scratch prefix, checks what was installed
# (the shared library, which exports only the four functions, its header
# and the package files), builds the host project beside this script
# against it with find_package(varnel) and runs the host on a model file.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DMODEL=... -DGENERATOR=... [-DC_FLAGS=...]
#         [-DTOOLCHAIN_FILE=... -DNM=... -DLAUNCHER=...] -P build_installed_host.cmake
# A cross build passes its toolchain file, the target's nm and the emulator
# that runs the target's programs.
function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGV}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

file(GLOB_RECURSE installed RELATIVE ${prefix} ${prefix}/*)
foreach(f ${installed})
  if(NOT f MATCHES "^(include/varnel\\.h|lib[^/]*/libvarnel\\.so|lib[^/]*/cmake/varnel/varnel(Config|Targets|Targets-[a-z]+)\\.cmake)$")
    message(FATAL_ERROR "unexpected installed file ${f}")
  endif()
endforeach()
file(GLOB library ${prefix}/lib*/libvarnel.so)
if(NOT library)
  message(FATAL_ERROR "no libvarnel.so installed: ${installed}")
endif()
if(NOT NM)
  find_program(NM nm)
endif()
if(NM)
  run(${NM} -D --defined-only ${library})
  string(REGEX MATCHALL "[^\n]+" symbols "${run_output}")
  set(names "")
  foreach(line ${symbols})
    string(REGEX REPLACE "^.* " "" name "${line}")
    list(APPEND names ${name})
  endforeach()
  list(SORT names)
  if(NOT names STREQUAL "varnel_complete;varnel_init;varnel_load;varnel_reset")
    message(FATAL_ERROR "libvarnel.so exports ${names}")
  endif()
endif()

set(cross "")
if(TOOLCHAIN_FILE)
  # The toolchain looks for packages under the target's root only, so the
  # package folder is named directly.
  file(GLOB package_dir ${prefix}/lib*/cmake/varnel)
  set(cross -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE} -Dvarnel_DIR=${package_dir})
endif()
run(${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR} -B ${WORK_DIR}/build -G ${GENERATOR}
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=${prefix} ${cross}
    "-DCMAKE_C_FLAGS=${C_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${C_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(${LAUNCHER} ${WORK_DIR}/build/varnel_host ${MODEL})
message(STATUS "${run_output}")
