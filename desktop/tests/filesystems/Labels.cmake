# Read by ctest after the discovered tests of desktop_filesystem_tests.
set_tests_properties(${desktop_filesystem_tests_TESTS} PROPERTIES LABELS "desktop;filesystems;sanitize")
