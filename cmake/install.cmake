# Installation: the libraries, their public headers, a CMake package (find_package(nimbrel)
# gives nimbrel::graphql, nimbrel::schema, nimbrel::service and nimbrel::testing, one
# component each, and nimbrel_check_records with the schema) and a pkg-config file for
# the GraphQL, service and testing libraries.
include(CMakePackageConfigHelpers)
set(NIMBREL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/nimbrel)

# One export set per library, so that a consumer of the GraphQL client alone never needs
# what the service client links.
foreach(component graphql schema service testing)
  install(TARGETS nimbrel_${component} EXPORT nimbrel-${component}-targets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(EXPORT nimbrel-${component}-targets NAMESPACE nimbrel:: DESTINATION ${NIMBREL_CMAKE_DIR})
endforeach()

# Consumers include through the project's folder: <nimbrel/graphql/graphql.h>.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/nimbrel DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h" PATTERN "internal" EXCLUDE)
install(FILES ${NIMBREL_GENERATED_INCLUDE}/nimbrel/version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/nimbrel)

# An archive brings its dependencies to the consumer's link; a shared library has them.
get_target_property(NIMBREL_LIBRARY_TYPE nimbrel_graphql TYPE)
string(COMPARE EQUAL "${NIMBREL_LIBRARY_TYPE}" STATIC_LIBRARY NIMBREL_STATIC)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/nimbrelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/nimbrelConfig.cmake INSTALL_DESTINATION ${NIMBREL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/nimbrelConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/nimbrelConfig.cmake
  ${PROJECT_BINARY_DIR}/nimbrelConfigVersion.cmake
  ${PROJECT_SOURCE_DIR}/cmake/nimbrelSchemaCheck.cmake DESTINATION ${NIMBREL_CMAKE_DIR})

# pkg-config: nimbrel-graphql, nimbrel-service and nimbrel-testing (which require the first), found
# relative to their own place so that an install under another prefix still works.
file(RELATIVE_PATH NIMBREL_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" NIMBREL_PC_TO_PREFIX "${NIMBREL_PC_TO_PREFIX}")
# The archives' dependencies are the consumer's to link, so they are plain requirements
# there: --static would also ask for the static dependencies of libcurl. The GraphQL
# library calls libcrypto itself, which libssl's own file lists only as private.
set(NIMBREL_PC_GRAPHQL_REQUIRES "libcurl >= 7.85, libssl >= 3, libcrypto >= 3, zlib, libutf8proc")
if(NIMBREL_STATIC)
  set(NIMBREL_PC_GRAPHQL_DEPS "Requires: ${NIMBREL_PC_GRAPHQL_REQUIRES}")
  set(NIMBREL_PC_GRAPHQL_LIBS " -lwslay -pthread")
  set(NIMBREL_PC_SERVICE_DEPS "Requires: nimbrel-graphql = ${PROJECT_VERSION}, libcrypto >= 3")
  set(NIMBREL_PC_TESTING_DEPS "Requires: nimbrel-graphql = ${PROJECT_VERSION}")
else()
  set(NIMBREL_PC_GRAPHQL_DEPS
    "Requires.private: ${NIMBREL_PC_GRAPHQL_REQUIRES}\nLibs.private: -lwslay -pthread")
  set(NIMBREL_PC_GRAPHQL_LIBS "")
  set(NIMBREL_PC_SERVICE_DEPS
    "Requires: nimbrel-graphql = ${PROJECT_VERSION}\nRequires.private: libcrypto >= 3")
  set(NIMBREL_PC_TESTING_DEPS "Requires: nimbrel-graphql = ${PROJECT_VERSION}")
endif()
foreach(component graphql service testing)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/nimbrel-${component}.pc.in
    ${PROJECT_BINARY_DIR}/nimbrel-${component}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/nimbrel-${component}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
