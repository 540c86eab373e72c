# Every folder below src/ and tests/ that has a CMakeLists.txt is picked up,
# so a module or test suite is added by creating its folder.
function(trov_add_subdirectories)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT children)
  foreach(child IN LISTS children)
    get_filename_component(dir ${child} DIRECTORY)
    add_subdirectory(${dir})
  endforeach()
endfunction()

# What every test is compiled with.
set(TROV_TEST_DEFINITIONS TROV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TROV_BINARY_DIR="${PROJECT_BINARY_DIR}")

# trov_add_test(NAME SOURCES a.cpp ... LIBS lib ... [ENV VAR=value ...] [TIMEOUT s] [LABELS l ...])
# One QtTest executable registered with CTest.
function(trov_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE Qt6::Test ${T_LIBS})
  trov_precompile_test_headers(${name} ${T_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_compile_definitions(${name} PRIVATE ${TROV_TEST_DEFINITIONS})
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${T_ENV}")
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# trov_add_python_test(NAME USES target ... [TIMEOUT s])
# A script NAME.py beside the CMakeLists.txt that drives the built programs, run as
# `NAME.py BUILD_DIR`; building NAME builds the programs it USES.
function(trov_add_python_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "USES" ${ARGN})
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_custom_target(${name} ALL)
  add_dependencies(${name} ${T_USES})
  add_test(NAME ${name} COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/${name}.py ${PROJECT_BINARY_DIR})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 180)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()

# trov_add_benchmark(NAME SOURCES ... LIBS ...)
function(trov_add_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE benchmark::benchmark ${B_LIBS})
endfunction()
