# What a cross build for Windows (cmake/windows/toolchain-mingw64.cmake)
# takes in place of the build machine's packages, set up by
# scripts/build_windows.sh:
#
#   MSPCFIT_WINDOWS_HEADERS  a folder holding only eigen3/ and boost/ (links
#                            to Debian's header-only libraries; /usr/include
#                            itself would put glibc's headers first)
#   MSPCFIT_WINDOWS_PYTHON   a folder with include/ (the headers of one CPython
#                            version with our Windows pyconfig.h) and the
#                            import library libpythonXY.dll.a
#   MSPCFIT_WINDOWS_PYTAG    that version's tag, cp36 or cp313
#   CURL_DIR                 the static libcurl (Schannel) built for MinGW
#   MSPCFIT_GTEST_SOURCE     Debian's googletest sources (/usr/src/googletest)
foreach(_var MSPCFIT_WINDOWS_HEADERS MSPCFIT_WINDOWS_PYTHON MSPCFIT_WINDOWS_PYTAG CURL_DIR)
  if(NOT DEFINED ${_var})
    message(FATAL_ERROR "mspcfit: a cross build for Windows needs -D${_var}= "
                        "(scripts/build_windows.sh sets it)")
  endif()
endforeach()

add_library(Eigen3::Eigen INTERFACE IMPORTED)
set_target_properties(Eigen3::Eigen PROPERTIES INTERFACE_INCLUDE_DIRECTORIES
                                               ${MSPCFIT_WINDOWS_HEADERS}/eigen3)
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES
                                                ${MSPCFIT_WINDOWS_HEADERS})

# Found in CMAKE_FIND_ROOT_PATH only, so never the build machine's curl.
list(APPEND CMAKE_FIND_ROOT_PATH ${CURL_DIR}/../../..)
find_package(CURL CONFIG REQUIRED)

# The extension modules: what FindPython's Python3_add_library makes on
# Windows, a DLL named <name>.<tag>-win_amd64.pyd linked to pythonXY.dll.
file(GLOB _mspcfit_pylib ${MSPCFIT_WINDOWS_PYTHON}/libpython*.dll.a)
if(NOT _mspcfit_pylib)
  message(FATAL_ERROR "mspcfit: no libpythonXY.dll.a in ${MSPCFIT_WINDOWS_PYTHON}")
endif()
add_library(Python3::Module INTERFACE IMPORTED)
set_target_properties(Python3::Module PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${MSPCFIT_WINDOWS_PYTHON}/include
  INTERFACE_LINK_LIBRARIES ${_mspcfit_pylib})

function(Python3_add_library name type)
  cmake_parse_arguments(PARSE_ARGV 2 _arg "WITH_SOABI" "" "")
  add_library(${name} ${type} ${_arg_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE Python3::Module)
  set(_suffix .pyd)
  if(_arg_WITH_SOABI)
    set(_suffix .${MSPCFIT_WINDOWS_PYTAG}-win_amd64.pyd)
  endif()
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ${_suffix})
endfunction()

# GoogleTest built from its sources with the cross compiler. The suites list
# their tests when ctest runs, not at build time: they run under Wine, which
# scripts/test_windows.sh sets up and runs each suite in once.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
macro(mspcfit_cross_gtest)
  if(NOT MSPCFIT_GTEST_SOURCE)
    set(MSPCFIT_GTEST_SOURCE /usr/src/googletest)
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(${MSPCFIT_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  if(NOT TARGET GTest::gtest_main)
    add_library(GTest::gtest_main ALIAS gtest_main)
    add_library(GTest::gtest ALIAS gtest)
  endif()
endmacro()
