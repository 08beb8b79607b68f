# GoogleTest for the tests: an installed package first, else the Debian source
# folder built here. Without either the tests are off, and configuring goes on.
# Debian's prebuilt libraries are x86_64 only; for the i386 tree the package's
# version file refuses them and the sources are built.
set(VORCM_HAVE_GTEST OFF)
find_package(GTest QUIET)
if(TARGET GTest::gtest AND TARGET GTest::gtest_main AND TARGET GTest::gmock)
  set(VORCM_HAVE_GTEST ON)
  message(STATUS "GoogleTest: installed package ${GTest_DIR}")
elseif(GTest_FOUND)
  message(STATUS "GoogleTest ${GTest_DIR} has no GoogleMock: the tests are not built")
elseif(EXISTS ${VORCM_GTEST_SOURCE}/CMakeLists.txt)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${VORCM_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set(VORCM_HAVE_GTEST ON)
  message(STATUS "GoogleTest: built from ${VORCM_GTEST_SOURCE}")
else()
  message(STATUS "GoogleTest not found (Debian packages libgtest-dev or googletest): "
    "the tests are not built")
endif()
