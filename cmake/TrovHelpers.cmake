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

# A test's command starts with this: the test runs in a private session of its own (D-Bus, keyring,
# X server, HOME; see the script), so CTest can run tests side by side.
set(TROV_TEST_SESSION ${PROJECT_SOURCE_DIR}/scripts/test-session.sh)

# trov_add_test(NAME SOURCES a.cpp ... LIBS lib ... [ENV VAR=value ...] [TIMEOUT s] [LABELS l ...])
# One QtTest executable registered with CTest. ENV is applied inside the session, so it can
# override what the session sets (DBUS_SESSION_BUS_ADDRESS, QT_QPA_PLATFORM...).
function(trov_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE Qt6::Test ${T_LIBS})
  target_compile_options(${name} PRIVATE ${TROV_TEST_COMPILE_OPTIONS})
  trov_precompile_test_headers(${name} ${T_LIBS})
  # A test includes its own moc output, which leaves AUTOMOC's file empty: loading the precompiled
  # header for it would cost seconds.
  set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${name}_autogen/mocs_compilation.cpp
                              PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_compile_definitions(${name} PRIVATE ${TROV_TEST_DEFINITIONS})
  add_test(NAME ${name} COMMAND ${TROV_TEST_SESSION} env ${T_ENV} $<TARGET_FILE:${name}>)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# trov_add_python_test(NAME USES target ... [TIMEOUT s])
# A script NAME.py beside the CMakeLists.txt that drives the built programs, run as
# `NAME.py BUILD_DIR` in a test session of its own; building NAME builds the programs it USES.
function(trov_add_python_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "USES" ${ARGN})
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_custom_target(${name} ALL)
  add_dependencies(${name} ${T_USES})
  add_test(NAME ${name}
           COMMAND ${TROV_TEST_SESSION} ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.py ${PROJECT_BINARY_DIR})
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
