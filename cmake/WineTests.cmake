# The Windows unit tests under wine64. Each GoogleTest suite is a CTest test of its own, with a wine
# process of its own, so that a busy machine stretches one suite past nothing rather than a whole
# executable past CTest's limit. The suites are read from the sources: listing them from the executables
# would run wine during the build.
# One wineserver serves every test. It is started before them with its output apart from theirs: a
# server that a test started would hold that test's output open, and CTest would wait for it. It is
# stopped after the last test.

get_filename_component(_wine_dir "${TALLYSCOPE_WINE64}" DIRECTORY)
find_program(TALLYSCOPE_WINESERVER NAMES wineserver PATHS "${_wine_dir}" NO_CMAKE_FIND_ROOT_PATH REQUIRED)
# The prefix of the caller's environment (scripts/test.sh sets one in the build tree), else one here.
if(DEFINED ENV{WINEPREFIX})
  set(TALLYSCOPE_WINEPREFIX "$ENV{WINEPREFIX}")
else()
  set(TALLYSCOPE_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix")
endif()
set(TALLYSCOPE_WINE_ENVIRONMENT "WINEPREFIX=${TALLYSCOPE_WINEPREFIX}" "WINEDEBUG=-all"
    "WINEDLLOVERRIDES=mscoree,mshtml=")

add_test(NAME wine.start COMMAND sh -c "\"$0\" -p </dev/null >/dev/null 2>&1; \"$1\" wineboot --init </dev/null >/dev/null 2>&1"
         "${TALLYSCOPE_WINESERVER}" "${TALLYSCOPE_WINE64}")
add_test(NAME wine.stop COMMAND "${TALLYSCOPE_WINESERVER}" -k)
set_tests_properties(wine.start PROPERTIES FIXTURES_SETUP wine ENVIRONMENT "${TALLYSCOPE_WINE_ENVIRONMENT}")
set_tests_properties(wine.stop PROPERTIES FIXTURES_CLEANUP wine ENVIRONMENT "${TALLYSCOPE_WINE_ENVIRONMENT}")

file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/wine-output")

# One test "<prefix>.<suite>" per suite that `sources` define with TEST, TEST_F, TEST_P or TYPED_TEST, run
# by `target` with that suite's filter.
function(tallyscope_wine_suites target prefix)
  set(_filters)
  foreach(_source IN LISTS ARGN)
    file(READ "${_source}" _text)
    string(REGEX MATCHALL "(^|[^A-Za-z0-9_])(TEST|TEST_F|TEST_P|TYPED_TEST)\\([ \t\r\n]*[A-Za-z_][A-Za-z0-9_]*"
           _uses "${_text}")
    foreach(_use IN LISTS _uses)
      string(REGEX REPLACE "^[^A-Z]*([A-Z_]+)\\([ \t\r\n]*([A-Za-z0-9_]+)$" "\\1;\\2" _parts "${_use}")
      list(GET _parts 0 _macro)
      list(GET _parts 1 _suite)
      if(_macro STREQUAL "TEST_P")
        list(APPEND _filters "${_suite}=*/${_suite}.*")  # instantiated as <name>/<suite>.<test>/<param>
      elseif(_macro STREQUAL "TYPED_TEST")
        list(APPEND _filters "${_suite}=${_suite}/*.*")
      else()
        list(APPEND _filters "${_suite}=${_suite}.*")
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES _filters)
  foreach(_entry IN LISTS _filters)
    string(REPLACE "=" ";" _entry "${_entry}")
    list(GET _entry 0 _suite)
    list(GET _entry 1 _filter)
    # The output goes to a file first: the wineserver and the console hosts of the test's children keep
    # what they were handed open, and CTest would wait for them on its pipe.
    add_test(NAME ${prefix}.${_suite}
             COMMAND sh -c "\"$0\" \"$1\" --gtest_filter=\"$2\" >\"$3\" 2>&1; status=$?; cat \"$3\"; exit $status"
                     "${TALLYSCOPE_WINE64}" "$<TARGET_FILE:${target}>" "${_filter}"
                     "${CMAKE_BINARY_DIR}/wine-output/${prefix}.${_suite}.txt")
    set_tests_properties(${prefix}.${_suite} PROPERTIES FIXTURES_REQUIRED wine
                         ENVIRONMENT "${TALLYSCOPE_TEST_HOME};${TALLYSCOPE_WINE_ENVIRONMENT}")
  endforeach()
endfunction()
