# libFuzzer targets (configured with -DKV_FUZZ=ON and clang).
#
# The libraries kvcore gathers (KV_LAYERS) get the fuzzer's coverage
# instrumentation and the sanitizers; the targets link libFuzzer's main.
# Build only what they need:
#   cmake --build DIR --target kv_fuzzers
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "KV_FUZZ needs clang (CC=clang CXX=clang++)")
endif()

# float-cast-overflow is not part of "undefined" in clang: PPD numbers are
# floats that the code turns into integers.
set(KV_FUZZ_SANITIZERS -fsanitize=address,undefined,float-cast-overflow
                       -fno-sanitize-recover=undefined,float-cast-overflow -fno-omit-frame-pointer)
foreach(layer ${KV_LAYERS})
  target_compile_options(${layer} PRIVATE -fsanitize=fuzzer-no-link ${KV_FUZZ_SANITIZERS})
  # clang, not gcc, flags a helper used only inside a template
  # (printer/pwgencode.cpp); a warning here, not an error.
  target_compile_options(${layer} PRIVATE -Wno-error=unneeded-internal-declaration)
endforeach()
# Whatever links them (the filter, the tools, the layer checks) needs the
# sanitizer runtimes.
target_link_options(kvsystem INTERFACE -fsanitize=address,undefined)

set(KV_FUZZ_DIR ${PROJECT_SOURCE_DIR}/tests/fuzz)
set(KV_FUZZ_TARGETS fuzz_filter fuzz_backchannel fuzz_snmp fuzz_plist fuzz_strings fuzz_ppd
                     fuzz_cmdfile)

# The output and message checks and the fuzzing set-up the targets share.
add_library(kvfuzzcheck STATIC ${KV_FUZZ_DIR}/devcheck.cpp ${KV_FUZZ_DIR}/harness.cpp
                               ${KV_FUZZ_DIR}/sidechannel.cpp)
target_link_libraries(kvfuzzcheck PUBLIC kvcore)
target_compile_options(kvfuzzcheck PRIVATE -fsanitize=fuzzer-no-link ${KV_FUZZ_SANITIZERS})
target_compile_definitions(kvfuzzcheck PRIVATE KV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

foreach(name ${KV_FUZZ_TARGETS})
  add_executable(${name} ${KV_FUZZ_DIR}/${name}.cpp)
  target_link_libraries(${name} PRIVATE kvfuzzcheck)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer ${KV_FUZZ_SANITIZERS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer ${KV_FUZZ_SANITIZERS})
  target_compile_definitions(${name} PRIVATE KV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endforeach()

# The printer application's reader of its filter's messages, with the
# application only (it needs PAPPL's headers).
if(KV_APP)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(KV_FUZZ_PAPPL REQUIRED IMPORTED_TARGET pappl)
  add_executable(fuzz_appmessages ${KV_FUZZ_DIR}/fuzz_appmessages.cpp
                                  ${PROJECT_SOURCE_DIR}/app/appmessages.cpp)
  target_link_libraries(fuzz_appmessages PRIVATE kvfuzzcheck PkgConfig::KV_FUZZ_PAPPL)
  target_compile_options(fuzz_appmessages PRIVATE -fsanitize=fuzzer ${KV_FUZZ_SANITIZERS})
  target_link_options(fuzz_appmessages PRIVATE -fsanitize=fuzzer ${KV_FUZZ_SANITIZERS})
  target_compile_definitions(fuzz_appmessages PRIVATE KV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set_target_properties(fuzz_appmessages PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  list(APPEND KV_FUZZ_TARGETS fuzz_appmessages)
endif()

# The checks' own test: broken jobs and message lines they must reject.
add_executable(devcheck_selftest ${KV_FUZZ_DIR}/devcheck_selftest.cpp)
target_link_libraries(devcheck_selftest PRIVATE kvfuzzcheck)
target_compile_options(devcheck_selftest PRIVATE ${KV_FUZZ_SANITIZERS})
target_link_options(devcheck_selftest PRIVATE ${KV_FUZZ_SANITIZERS})
set_target_properties(devcheck_selftest PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)

add_custom_target(kv_fuzzers DEPENDS ${KV_FUZZ_TARGETS} devcheck_selftest)
