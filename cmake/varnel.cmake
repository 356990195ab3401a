# Helpers shared by the subsystem CMakeLists.

# Instruction-set code sits in a folder named for the processor family,
# below the portable code it speeds up (engine/kernels/x86/ and
# engine/kernels/arm/ beside engine/kernels/), in files whose suffix names
# what they need:
#   x86/  *_avx2.cpp     AVX2, FMA and F16C
#         *_avx512.cpp   AVX-512 (F, BW, VL, DQ, VNNI) as well
#         *_avx512vbmi.cpp  and the AVX-512 byte permutes (VBMI)
#   arm/  *_neon.cpp     NEON, part of the Arm64 baseline (no extra flags)
#         *_dotprod.cpp  the 8-bit dot-product instructions (armv8.2-a+dotprod)
# Everything else is built for the baseline of the processor family, so that
# one binary runs anywhere and picks its kernels at run time. Only the folder
# of the processor being built for is compiled, and the code that calls into
# it sees VARNEL_ISA_X86 or VARNEL_ISA_ARM defined exactly when it is.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(VARNEL_ISA_FOLDER x86)
  add_compile_definitions(VARNEL_ISA_X86=1)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(VARNEL_ISA_FOLDER arm)
  add_compile_definitions(VARNEL_ISA_ARM=1)
else()
  set(VARNEL_ISA_FOLDER "")
endif()
set(VARNEL_ISA_FOLDERS x86 arm)

# The instruction set a source file is built for, from its suffix ("" for
# baseline code), and the folder such files belong in.
function(varnel_isa_of src out)
  if(src MATCHES "_avx512vbmi\\.cpp$")
    set(${out} avx512vbmi PARENT_SCOPE)
  elseif(src MATCHES "_avx512\\.cpp$")
    set(${out} avx512 PARENT_SCOPE)
  elseif(src MATCHES "_avx2\\.cpp$")
    set(${out} avx2 PARENT_SCOPE)
  elseif(src MATCHES "_dotprod\\.cpp$")
    set(${out} dotprod PARENT_SCOPE)
  elseif(src MATCHES "_neon\\.cpp$")
    set(${out} neon PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

function(varnel_isa_folder_of isa out)
  if(isa MATCHES "^(avx2|avx512|avx512vbmi)$")
    set(${out} x86 PARENT_SCOPE)
  elseif(isa MATCHES "^(neon|dotprod)$")
    set(${out} arm PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

function(varnel_isa_flags srcs)
  foreach(src ${srcs})
    varnel_isa_of(${src} isa)
    if(isa STREQUAL "avx512")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS
        "-mavx2;-mfma;-mf16c;-mavx512f;-mavx512bw;-mavx512vl;-mavx512dq;-mavx512vnni")
    elseif(isa STREQUAL "avx512vbmi")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS
        "-mavx2;-mfma;-mf16c;-mavx512f;-mavx512bw;-mavx512vl;-mavx512dq;-mavx512vnni;-mavx512vbmi")
    elseif(isa STREQUAL "avx2")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "-mavx2;-mfma;-mf16c")
    elseif(isa STREQUAL "dotprod")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "-march=armv8.2-a+dotprod")
    endif()
  endforeach()
endfunction()

# The sources of one library folder: its own .cpp files and those of its
# instruction-set folder for this processor. A file in an instruction-set
# folder must name its instruction set, and only such a folder may hold one
# that does, so that no baseline code is built with wider instructions and
# no instruction-set file escapes the symbol check.
function(varnel_folder_sources dir out)
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  foreach(src ${srcs})
    varnel_isa_of(${src} isa)
    if(isa)
      message(FATAL_ERROR "${src}: instruction-set files belong in an instruction-set folder (${VARNEL_ISA_FOLDERS})")
    endif()
  endforeach()
  foreach(folder ${VARNEL_ISA_FOLDERS})
    file(GLOB isa_srcs CONFIGURE_DEPENDS ${dir}/${folder}/*.cpp)
    foreach(src ${isa_srcs})
      varnel_isa_of(${src} isa)
      varnel_isa_folder_of("${isa}" home)
      if(NOT home STREQUAL folder)
        message(FATAL_ERROR "${src}: a file in ${folder}/ must end in an instruction set of that folder (x86/: _avx2.cpp, _avx512.cpp, _avx512vbmi.cpp; arm/: _neon.cpp, _dotprod.cpp)")
      endif()
    endforeach()
    if(folder STREQUAL VARNEL_ISA_FOLDER)
      list(APPEND srcs ${isa_srcs})
    endif()
  endforeach()
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# varnel_library(NAME DIR [DEPS ...] [FOLDERS SUB ...]): a static library of
# the sources of DIR and of each listed subfolder of it (see
# varnel_folder_sources), with instruction-set flags per file.
function(varnel_library name dir)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "FOLDERS")
  set(deps ${arg_UNPARSED_ARGUMENTS})
  varnel_folder_sources(${dir} srcs)
  foreach(sub ${arg_FOLDERS})
    varnel_folder_sources(${dir}/${sub} sub_srcs)
    list(APPEND srcs ${sub_srcs})
  endforeach()
  if(NOT srcs)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    if(deps)
      target_link_libraries(${name} INTERFACE ${deps})
    endif()
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  if(deps)
    target_link_libraries(${name} PUBLIC ${deps})
  endif()
  varnel_isa_flags("${srcs}")
endfunction()

# varnel_tests(DIR LIBS...): one GoogleTest executable per test_*.cpp in
# tests/DIR and its subfolders, named after its path
# (tests/engine/kernels/test_int8_dot.cpp -> engine_kernels_test_int8_dot).
function(varnel_tests dir)
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/test_*.cpp)
  foreach(t ${tests})
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${t})
    string(REGEX REPLACE "\\.cpp$" "" rel ${rel})
    string(REPLACE "/" "_" target ${rel})
    add_executable(${target} ${t})
    target_link_libraries(${target} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main Threads::Threads)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    target_compile_definitions(${target} PRIVATE VARNEL_CORPORA_DIR="${VARNEL_CORPORA_DIR}")
    varnel_isa_flags("${t}")
    # Labelled by subsystem (`ctest -L engine`).
    string(REGEX REPLACE "/.*" "" label ${dir})
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600 LABELS ${label})
  endforeach()
endfunction()
