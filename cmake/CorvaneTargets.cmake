# Shared settings for every target of the project.

set(CORVANE_WARNINGS -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wold-style-cast)

if(CORVANE_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # With ASan instrumentation GCC 12 reports a false "maybe uninitialized"
    # std::function inside std::regex's compiler; the warning set enables it
    # after these options, so it is turned off again in corvane_warnings.
    list(APPEND CORVANE_WARNINGS -Wno-maybe-uninitialized)
  endif()
elseif(CORVANE_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Boost.Asio's handlers use std::atomic_thread_fence, which GCC 12 warns
    # TSan cannot model; the warning is about the library, not our code. With
    # TSan instrumentation GCC 12 also reports a false "maybe uninitialized"
    # shared_ptr in a std::variant's destructor, as with ASan above.
    list(APPEND CORVANE_WARNINGS -Wno-tsan -Wno-maybe-uninitialized)
  endif()
  add_library(corvane_tsan_suppressions OBJECT ${CMAKE_CURRENT_LIST_DIR}/tsan_suppressions.cpp)
  link_libraries(corvane_tsan_suppressions)
elseif(NOT CORVANE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "CORVANE_SANITIZE must be empty, address or thread")
endif()

if(CORVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "CORVANE_FUZZ needs clang")
  endif()
  # Coverage feedback for every library the targets link.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# corvane_warnings(<target>): the project's warning set, errors in CI builds.
function(corvane_warnings target)
  target_compile_options(${target} PRIVATE ${CORVANE_WARNINGS})
  if(CORVANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# A link item that names no target would reach the linker as a bare "-l"
# flag, and a misspelt library name would only show as a link error (or not
# at all, when the symbols come in some other way). Every target therefore
# links targets only: our own (each library also has the alias
# corvane::<name>) and the imported ones of the packages we find.
set(CMAKE_LINK_LIBRARIES_ONLY_TARGETS ON)

# _corvane_check_links(<target> <items>...): remembers the items, which the
# end of the configuration checks once every folder has declared its targets
# (a test may link a support library declared in a later folder).
function(_corvane_check_links target)
  foreach(item IN LISTS ARGN)
    if(NOT item MATCHES "^\\$<")
      set_property(GLOBAL APPEND PROPERTY CORVANE_LINK_ITEMS "${target}|${item}")
    endif()
  endforeach()
  get_property(deferred GLOBAL PROPERTY CORVANE_LINK_CHECK_DEFERRED)
  if(NOT deferred)
    set_property(GLOBAL PROPERTY CORVANE_LINK_CHECK_DEFERRED TRUE)
    cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _corvane_verify_links)
  endif()
endfunction()

function(_corvane_verify_links)
  get_property(items GLOBAL PROPERTY CORVANE_LINK_ITEMS)
  set(unknown)
  foreach(entry IN LISTS items)
    string(REPLACE "|" ";" pair "${entry}")
    list(GET pair 0 target)
    list(GET pair 1 item)
    if(NOT TARGET "${item}")
      list(APPEND unknown "  ${target} links \"${item}\"")
    endif()
  endforeach()
  if(unknown)
    list(JOIN unknown "\n" text)
    message(FATAL_ERROR "Links to names that are no target (misspelt, or a folder "
                        "missing from CORVANE_MODULES):\n${text}")
  endif()
endfunction()

# corvane_library(<name> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A static library with its headers in include/ beside src/, also known as
# corvane::<name>.
function(corvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  add_library(corvane::${name} ALIAS ${name})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  _corvane_check_links(${name} ${ARG_PUBLIC_LIBS} ${ARG_PRIVATE_LIBS})
  corvane_warnings(${name})
endfunction()

# Where every test keeps copies of the logs it wrote (testsupport/log_archive.hpp);
# the fixture test_logs empties it first and scans it for secrets last.
set(CORVANE_TEST_LOG_ARCHIVE ${CMAKE_BINARY_DIR}/test-logs)

# corvane_discover_tests(<executable> LABELS ... [TIMEOUT seconds] [FILTER gtest-filter])
# Registers the executable's cases (those matching FILTER; all without it)
# with CTest when it runs, with the labels and the time limit. An executable
# whose cases need different labels calls it once per filter.
function(corvane_discover_tests name)
  cmake_parse_arguments(ARG "" "TIMEOUT;FILTER" "LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(filter)
  if(ARG_FILTER)
    set(filter TEST_FILTER "${ARG_FILTER}")
  endif()
  # gtest_discover_tests numbers its files per executable: [1], [2], ...
  get_property(count TARGET ${name} PROPERTY CTEST_DISCOVERED_TEST_COUNTER)
  if(NOT count)
    set(count 0)
  endif()
  math(EXPR count "${count} + 1")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST ${filter})
  # The properties go onto the discovered tests here: gtest_discover_tests
  # splits a list value (several labels) into separate property arguments.
  set(tests_file "${CMAKE_CURRENT_BINARY_DIR}/${name}[${count}]_tests.cmake")
  set(properties_file "${CMAKE_CURRENT_BINARY_DIR}/${name}[${count}]_properties.cmake")
  file(CONFIGURE OUTPUT ${properties_file} @ONLY CONTENT [==[
if(EXISTS "@tests_file@")
  file(STRINGS "@tests_file@" added REGEX "^add_test\\(")
  foreach(line IN LISTS added)
    string(REGEX REPLACE "^add_test\\(\\[=\\[(.*)\\]=\\] .*" "\\1" test "${line}")
    set_tests_properties("${test}" PROPERTIES LABELS "@ARG_LABELS@" TIMEOUT @ARG_TIMEOUT@
      ENVIRONMENT "CORVANE_TEST_LOG_ARCHIVE=@CORVANE_TEST_LOG_ARCHIVE@"
      FIXTURES_REQUIRED test_logs)
  endforeach()
endif()
]==])
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${properties_file})
endfunction()

# corvane_test(<name> SOURCES ... LIBS ... [LABELS unit|integration|blackbox|slow|root ...]
#              [TIMEOUT seconds])
# One GoogleTest executable; its cases are discovered when CTest runs.
function(corvane_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  _corvane_check_links(${name} ${ARG_LIBS})
  corvane_warnings(${name})
  corvane_discover_tests(${name} LABELS ${ARG_LABELS} TIMEOUT ${ARG_TIMEOUT})
endfunction()
