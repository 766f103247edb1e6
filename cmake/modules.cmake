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
# GoogleTest's headers (cmake/precompiled.hpp), which our changes never touch. A target of two or
# more files precompiles them once, with its own flags; for a single file there is nothing to share.
function(qm_precompile target)
  get_target_property(sources ${target} SOURCES)
  list(LENGTH sources count)
  if(count GREATER 1)
    target_precompile_headers(${target} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/precompiled.hpp)
  endif()
endfunction()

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
