# The main of every test executable: a fresh home per test process, removed
# afterwards, and the developer's provider keys and peer addresses cleared.
add_library(orvo_test_main STATIC ${PROJECT_SOURCE_DIR}/core/testing/main.cpp)
target_include_directories(orvo_test_main PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(orvo_test_main PUBLIC GTest::gtest)
target_compile_definitions(orvo_test_main PRIVATE ORVO_TEST_HOME_ROOT="${CMAKE_BINARY_DIR}/test-home")

# orvo_module(<name> [DEPS targets...])
#
# One static library per top-level folder, made of every .cpp below it that is
# not a test, a benchmark or a program's main. Tests (*_test.cpp) become one
# GoogleTest executable per directory, so a broken test file in one module
# does not stop the others from building. Programs are declared by the folder.
function(orvo_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "(_test|_bench|/main)\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "/testdata/")
  if(sources)
    add_library(orvo_${name} STATIC ${sources})
    target_include_directories(orvo_${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(orvo_${name} PUBLIC ${M_DEPS})
  else()
    add_library(orvo_${name} INTERFACE)
    target_include_directories(orvo_${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(orvo_${name} INTERFACE ${M_DEPS})
  endif()

  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(test_dirs "")
  foreach(t ${tests})
    get_filename_component(d ${t} DIRECTORY)
    list(APPEND test_dirs ${d})
  endforeach()
  list(REMOVE_DUPLICATES test_dirs)
  foreach(d ${test_dirs})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${d})
    string(REPLACE "/" "_" exe ${rel})
    set(exe orvo_${exe}_test)
    file(GLOB dir_tests CONFIGURE_DEPENDS ${d}/*_test.cpp)
    add_executable(${exe} ${dir_tests})
    target_link_libraries(${exe} PRIVATE orvo_${name} GTest::gmock orvo_test_main)
    target_compile_definitions(${exe} PRIVATE
      ORVO_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
      ORVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    # Each test process makes a home of its own (orvo_test_main), so logs and
    # default data directories never land in the real ~/orvo of whoever runs
    # them, nor in another test's.
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300)
  endforeach()
endfunction()
