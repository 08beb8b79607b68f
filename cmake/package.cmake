# The licence and the release notes for an install from the tree; each Debian
# package carries its own copy of both (cmake/debian/build.sh).
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright
  COMPONENT doc)
install(FILES ${PROJECT_SOURCE_DIR}/NEWS DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT doc)
