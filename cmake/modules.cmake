# Warnings and sanitizers apply to our own targets only, never to third-party code.
set(QM_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)
# g++ 12 at -O3 reports a false -Wrestrict inside std::string's operator+ (GCC bug 105651),
# which breaks the release build of ordinary code such as "`" + text. Its -O3 inliner also
# reports a false -Wmaybe-uninitialized on a moved std::optional<std::shared_ptr<...>>; the
# sanitizer build (-O1) keeps that warning as an error.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND QM_WARNINGS -Wno-restrict)
  if(NOT QM_SANITIZE)
    list(APPEND QM_WARNINGS -Wno-maybe-uninitialized)
  endif()
endif()
set(QM_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)

# Precompiled headers: most of a file's parsing is the standard library's, Boost.Asio's and
# GoogleTest's headers (cmake/precompiled.hpp), which our changes never touch. Every target of two
# or more files uses one of four precompiled copies of them, one for each pair of (uses the runtime
# kit's Boost.Asio, is a test program), each built once by the first target of its kind: a copy per
# target (sixty of them, about 200 MB each with the sanitizers' debug information) made the test
# build folder 11 GB larger than the build itself. A copy is valid only where every macro it sees is
# defined alike, so the glibc and threading macros that some libraries' flags bring (GLib's
# _LARGEFILE64_SOURCE, -pthread) are given to every target; -Winvalid-pch with -Werror stops the
# build where a copy would be refused, instead of parsing the headers again without a word.
add_compile_definitions(_LARGEFILE64_SOURCE)
add_compile_options(-pthread)

function(qm_precompile target)
  get_target_property(sources ${target} SOURCES)
  list(LENGTH sources count)
  if(count GREATER 1)
    set_property(GLOBAL APPEND PROPERTY QM_PRECOMPILED_TARGETS ${target})
  endif()
endfunction()

# Whether target is, or links directly or through the libraries it links, a library whose name
# matches the pattern.
function(qm_links_to target pattern out)
  set(seen)
  set(queue ${target})
  set(found FALSE)
  while(queue AND NOT found)
    list(POP_FRONT queue current)
    if(current IN_LIST seen OR NOT TARGET ${current})
      continue()
    endif()
    list(APPEND seen ${current})
    if(current MATCHES "^${pattern}$")
      set(found TRUE)
      break()
    endif()
    get_target_property(direct ${current} LINK_LIBRARIES)
    get_target_property(interface ${current} INTERFACE_LINK_LIBRARIES)
    foreach(dep IN LISTS direct interface)
      if(dep MATCHES "^${pattern}$")
        set(found TRUE)
      elseif(dep AND NOT dep MATCHES "-NOTFOUND$")
        list(APPEND queue ${dep})
      endif()
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Called once every target exists (deferred to the end of the top folder's configuration). Only
# the debug build (the test build) precompiles: in an optimised build (Release, RelWithDebInfo,
# MinSizeRel) with every standard header in each file, g++ 12's optimiser inlines differently and
# reports false overflows in std::string's copies (-Wstringop-overflow, -Warray-bounds; GCC bugs
# 105329 and 105651) that stop the build, and its time is not what a change waits for.
function(qm_share_precompiled_headers)
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    return()
  endif()
  get_property(targets GLOBAL PROPERTY QM_PRECOMPILED_TARGETS)
  foreach(target IN LISTS targets)
    qm_links_to(${target} qm_runtime uses_asio)
    qm_links_to(${target} "GTest::.*" test_program)
    set(kind "asio_${uses_asio}_test_${test_program}")
    if(DEFINED qm_pch_donor_${kind})
      target_precompile_headers(${target} REUSE_FROM ${qm_pch_donor_${kind}})
    else()
      set(qm_pch_donor_${kind} ${target})
      target_precompile_headers(${target} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/precompiled.hpp)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL qm_share_precompiled_headers)

function(qm_apply_flags target)
  qm_precompile(${target})
  target_compile_options(${target} PRIVATE ${QM_WARNINGS})
  if(QM_SANITIZE)
    target_compile_options(${target} PRIVATE ${QM_SANITIZE_FLAGS})
    target_link_options(${target} PRIVATE ${QM_SANITIZE_FLAGS})
  endif()
endfunction()

# qm_module(<folder> DEPS <libs...>)
# One folder, one static library qm_<folder>: every .cpp in the folder except *_test.cpp,
# *_bench.cpp and *_fuzz.cpp. Its tests (*_test.cpp) form qm_<folder>_tests, linked only
# with the library and GoogleTest, so an undeclared dependency breaks the build.
function(qm_module folder)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources)
  set(test_sources)
  foreach(src ${all_sources})
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    elseif(NOT src MATCHES "_(bench|fuzz)\\.cpp$")
      list(APPEND lib_sources ${src})
    endif()
  endforeach()

  add_library(qm_${folder} STATIC ${lib_sources})
  target_include_directories(qm_${folder} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(qm_${folder} PUBLIC ${ARG_DEPS})
  qm_apply_flags(qm_${folder})
  if(QM_SANITIZE)
    target_link_options(qm_${folder} INTERFACE ${QM_SANITIZE_FLAGS})
  endif()
  set_property(GLOBAL APPEND PROPERTY QM_MODULE_LIBRARIES qm_${folder})

  if(QM_TESTS AND test_sources)
    add_executable(qm_${folder}_tests ${test_sources})
    target_link_libraries(qm_${folder}_tests PRIVATE qm_${folder} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    qm_apply_flags(qm_${folder}_tests)
    gtest_discover_tests(qm_${folder}_tests DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "QM_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endif()
endfunction()
