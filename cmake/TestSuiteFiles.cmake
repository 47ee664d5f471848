# Turns a test program's GoogleTest listing (--gtest_list_tests --gtest_output=json:JSON) into
# OUT, a table of the file each suite is defined in: tavrin_suite_file_<suite> is the file's
# name without its folder and extension (the test's label).
#   cmake -DJSON=<listing> -DOUT=<table> -P TestSuiteFiles.cmake
file(READ ${JSON} listing)
string(JSON suites LENGTH "${listing}" testsuites)
set(table "")
if(suites GREATER 0)
  math(EXPR last "${suites} - 1")
  foreach(i RANGE ${last})
    string(JSON suite GET "${listing}" testsuites ${i} name)
    string(JSON file GET "${listing}" testsuites ${i} testsuite 0 file)
    get_filename_component(file ${file} NAME_WE)
    string(APPEND table "set([=[tavrin_suite_file_${suite}]=] ${file})\n")
  endforeach()
endif()
file(WRITE ${OUT}.new "${table}")
file(RENAME ${OUT}.new ${OUT})
