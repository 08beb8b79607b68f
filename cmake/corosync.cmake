# The corosync client libraries, where they link: the daemon's corosync
# backend and the multi-node tests need them. The i386 build has no 32-bit ones.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(VORCM_COROSYNC QUIET IMPORTED_TARGET libcpg libcmap libvotequorum libcorosync_common)
endif()
if(VORCM_COROSYNC_FOUND)
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_LIBRARIES PkgConfig::VORCM_COROSYNC)
  check_cxx_source_compiles([[
    #include <corosync/cpg.h>
    #include <corosync/cmap.h>
    #include <corosync/votequorum.h>
    int main() { cpg_handle_t h; cmap_handle_t c; votequorum_handle_t q;
                 return cpg_initialize(&h, nullptr) + cmap_initialize(&c) + votequorum_initialize(&q, nullptr); }]]
    VORCM_COROSYNC_LINKS)
  unset(CMAKE_REQUIRED_LIBRARIES)
endif()
