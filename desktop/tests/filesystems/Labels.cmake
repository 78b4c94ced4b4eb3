# Read by ctest after the discovered tests of desktop_filesystem_tests.
set_tests_properties(${desktop_filesystem_tests_TESTS} PROPERTIES LABELS "desktop;filesystems;sanitize")
# The killed-run tests start the program itself, and with it the engine on
# its fixed port.
foreach(test IN LISTS desktop_filesystem_tests_TESTS)
  if(test MATCHES "KilledRun")
    set_tests_properties(${test} PROPERTIES RESOURCE_LOCK port8016)
  endif()
endforeach()
