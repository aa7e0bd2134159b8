# orvalen_add_test(<name> SOURCES <files...> [LIBS <targets...>] [TIMEOUT <seconds>]
#                  [LABELS <labels...>] [CONCURRENT] [RUN_SERIAL])
# One CTest test per executable. The shared test main (tests/support/TestMain.cpp) gives each
# run its own HOME, TMPDIR and XDG_RUNTIME_DIR and sets the headless environment itself.
# CONCURRENT marks tests of the threaded units; only those run in the ThreadSanitizer build.
# RUN_SERIAL keeps a timing-sensitive test from running beside others.
find_package(GTest REQUIRED)

function(orvalen_add_test name)
  cmake_parse_arguments(T "CONCURRENT;RUN_SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(ORVALEN_SANITIZE STREQUAL "thread" AND NOT T_CONCURRENT)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} orvalen_test_main)
  add_test(NAME ${name} COMMAND ${name})
  set(labels ${T_LABELS})
  if(T_CONCURRENT)
    list(APPEND labels concurrent)
  endif()
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${T_TIMEOUT}
    RUN_SERIAL ${T_RUN_SERIAL}
    LABELS "${labels}"
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0;LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1;TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp:halt_on_error=1:second_deadlock_stack=1")
endfunction()
