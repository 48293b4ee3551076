# Per-target settings: warnings as errors and the chosen sanitizer.
function(tavrel_target target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror
                         -Wshadow -Wconversion -Wno-sign-conversion)
  # Sanitizer builds compile at -O1 with line tables only: much quicker to
  # build, and reports still name file and line.
  if(TAVREL_SANITIZER STREQUAL "address" OR TAVREL_SANITIZER STREQUAL "thread")
    target_compile_options(${target} PRIVATE -O1 -g1)
  endif()
  if(TAVREL_SANITIZER STREQUAL "address")
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined
                           -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  elseif(TAVREL_SANITIZER STREQUAL "thread")
    target_compile_options(${target} PRIVATE -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=thread)
  endif()
endfunction()

# A GoogleTest executable registered with CTest.
function(tavrel_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  tavrel_target(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
                       PROPERTIES LABELS "${T_LABELS}" ENVIRONMENT "TZ=UTC")
endfunction()
