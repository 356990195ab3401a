# Helpers shared by the subsystem CMakeLists.

# varnel_library(NAME DIR [DEPS ...]): a static library of every .cpp directly
# in DIR. Files named *_avx2.cpp and *_avx512.cpp carry instruction-set code
# and get the matching flags; everything else is built for baseline x86-64 so
# the binary runs anywhere and picks its kernels at run time.
function(varnel_library name dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT srcs)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    if(ARGN)
      target_link_libraries(${name} INTERFACE ${ARGN})
    endif()
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  if(ARGN)
    target_link_libraries(${name} PUBLIC ${ARGN})
  endif()
  varnel_isa_flags("${srcs}")
endfunction()

function(varnel_isa_flags srcs)
  foreach(src ${srcs})
    if(src MATCHES "_avx512\\.cpp$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS
        "-mavx2;-mfma;-mf16c;-mavx512f;-mavx512bw;-mavx512vl;-mavx512dq;-mavx512vnni")
    elseif(src MATCHES "_avx2\\.cpp$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "-mavx2;-mfma;-mf16c")
    endif()
  endforeach()
endfunction()

# varnel_tests(DIR LIBS...): one GoogleTest executable per tests/DIR/test_*.cpp.
function(varnel_tests dir)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/test_*.cpp)
  foreach(t ${tests})
    get_filename_component(base ${t} NAME_WE)
    set(target ${dir}_${base})
    add_executable(${target} ${t})
    target_link_libraries(${target} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main Threads::Threads)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    target_compile_definitions(${target} PRIVATE
      VARNEL_CORPORA_DIR="${PROJECT_SOURCE_DIR}/../shared/corpora")
    varnel_isa_flags("${t}")
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
  endforeach()
endfunction()
