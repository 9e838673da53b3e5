# Sanitizer and fuzzing builds. Each gets a build tree of its own (see
# scripts/test.sh): build-asan/ (AddressSanitizer + UndefinedBehaviorSanitizer,
# plus the libFuzzer targets when TOLM_FUZZ is on) and build-tsan/
# (ThreadSanitizer). Included before any target is defined, so every target
# of the tree, the simulator and the test helpers included, is instrumented.
set(TOLM_SANITIZE "" CACHE STRING
  "Sanitizers for every target of this tree: empty, address,undefined or thread")
option(TOLM_FUZZ "Build the libFuzzer targets (clang only)" OFF)

if(TOLM_SANITIZE)
  # Every report ends the process (no recovering after undefined behaviour),
  # so a fault can never pass as a success.
  set(TOLM_SANITIZER_FLAGS -fsanitize=${TOLM_SANITIZE} -fno-sanitize-recover=all
      -fno-omit-frame-pointer)
  add_compile_options(${TOLM_SANITIZER_FLAGS})
  add_link_options(${TOLM_SANITIZER_FLAGS})
endif()

set(TOLM_FUZZ_COMPILE_FLAGS "")
if(TOLM_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TOLM_FUZZ needs clang (libFuzzer): configure with CMAKE_CXX_COMPILER=clang++-19")
  endif()
  # Coverage instrumentation for the code the fuzz targets run: the core
  # library, {fmt} and the targets themselves (see CMakeLists.txt and
  # tests/fuzz). The tests, their harness and the simulator, which share the
  # core library with the fuzz targets, are left as they are: they compile
  # and run as in a tree without fuzzing. Only the fuzz targets link
  # libFuzzer's main.
  set(TOLM_FUZZ_COMPILE_FLAGS -fsanitize=fuzzer-no-link)
endif()
