# The libFuzzer harnesses of fuzz/, built by clang in their own build folder, and a short run of
# each as a test (fuzz/smoke.sh). `make fuzz` runs them for longer.
option(TROV_FUZZ_SMOKE "Build the fuzz harnesses with clang and run each briefly as a test" ON)
set(TROV_FUZZ_SMOKE_SECONDS 5 CACHE STRING "Seconds of fresh inputs in each fuzz smoke test")
set(TROV_FUZZ_BINARY_DIR ${PROJECT_SOURCE_DIR}/build-fuzz CACHE PATH "Build folder of the fuzz harnesses")
if(NOT TROV_FUZZ_SMOKE)
  return()
endif()

find_program(TROV_FUZZ_CXX NAMES clang++-14)
set(libfuzzer)
if(TROV_FUZZ_CXX)
  execute_process(COMMAND ${TROV_FUZZ_CXX} --print-runtime-dir OUTPUT_VARIABLE runtimes OUTPUT_STRIP_TRAILING_WHITESPACE)
  file(GLOB libfuzzer "${runtimes}/libclang_rt.fuzzer-*.a")
endif()
if(NOT libfuzzer)
  message(WARNING "clang++-14 or libFuzzer (clang-14, libclang-rt-14-dev) missing: no fuzz smoke tests. "
                  "scripts/setup.sh installs them.")
  return()
endif()

include(ExternalProject)
include(${PROJECT_SOURCE_DIR}/fuzz/harnesses.cmake)
ExternalProject_Add(fuzzers
  SOURCE_DIR ${PROJECT_SOURCE_DIR}/fuzz
  BINARY_DIR ${TROV_FUZZ_BINARY_DIR}
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS -DCMAKE_CXX_COMPILER=${TROV_FUZZ_CXX} -DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}
  BUILD_ALWAYS ON
  INSTALL_COMMAND "")

foreach(name IN LISTS TROV_FUZZERS)
  add_test(NAME fuzz_${name}
           COMMAND ${PROJECT_SOURCE_DIR}/fuzz/smoke.sh ${TROV_FUZZ_BINARY_DIR}/fuzz_${name}
                   ${CMAKE_BINARY_DIR}/fuzz-smoke/${name} ${TROV_FUZZ_SMOKE_SECONDS})
  set_tests_properties(fuzz_${name} PROPERTIES TIMEOUT 120 LABELS fuzz)
endforeach()
