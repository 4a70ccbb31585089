# nimbrel_add_libraries(SUFFIX TYPE): the libraries nimbrel_graphql${SUFFIX},
# nimbrel_schema${SUFFIX}, nimbrel_service${SUFFIX} and nimbrel_testing${SUFFIX}, of TYPE
# (STATIC, SHARED, or empty for BUILD_SHARED_LIBS).

file(GLOB NIMBREL_GRAPHQL_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/nimbrel/base/*.cpp
  ${PROJECT_SOURCE_DIR}/nimbrel/json/*.cpp
  ${PROJECT_SOURCE_DIR}/nimbrel/graphql/*.cpp
  ${PROJECT_SOURCE_DIR}/nimbrel/graphql/internal/*.cpp
  ${PROJECT_SOURCE_DIR}/nimbrel/graphql/internal/jsonutil/*.cpp
  ${PROJECT_SOURCE_DIR}/nimbrel/ctxhttp/*.cpp
  ${PROJECT_SOURCE_DIR}/nimbrel/ctxhttp/internal/*.cpp
  ${PROJECT_SOURCE_DIR}/nimbrel/env/*.cpp)
file(GLOB NIMBREL_SCHEMA_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/nimbrel/schema/*.cpp
  ${PROJECT_SOURCE_DIR}/nimbrel/schema/internal/*.cpp)
set(NIMBREL_SERVICE_SOURCES
  ${PROJECT_SOURCE_DIR}/nimbrel/bearer.cpp
  ${PROJECT_SOURCE_DIR}/nimbrel/nimbrel.cpp
  ${PROJECT_SOURCE_DIR}/nimbrel/password.cpp
  ${PROJECT_SOURCE_DIR}/nimbrel/stdlog.cpp
  ${PROJECT_SOURCE_DIR}/nimbrel/token_source.cpp)
file(GLOB NIMBREL_TESTING_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/nimbrel/testing/*.cpp
  ${PROJECT_SOURCE_DIR}/nimbrel/testing/internal/*.cpp)

function(nimbrel_add_libraries suffix type)
  # The GraphQL client with the HTTP context layer beneath it.
  set(graphql nimbrel_graphql${suffix})
  add_library(${graphql} ${type} ${NIMBREL_GRAPHQL_SOURCES})
  target_include_directories(${graphql} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<BUILD_INTERFACE:${NIMBREL_GENERATED_INCLUDE}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${graphql}
    PRIVATE CURL::libcurl OpenSSL::SSL PkgConfig::nimbrel_utf8proc ZLIB::ZLIB wslay
    Threads::Threads)

  # Schemas, and records checked against them, on top of the GraphQL client.
  set(schema nimbrel_schema${suffix})
  add_library(${schema} ${type} ${NIMBREL_SCHEMA_SOURCES})
  target_link_libraries(${schema} PUBLIC ${graphql})

  # The identity service's client on top of the GraphQL client.
  set(service nimbrel_service${suffix})
  add_library(${service} ${type} ${NIMBREL_SERVICE_SOURCES})
  target_link_libraries(${service} PUBLIC ${graphql} PRIVATE OpenSSL::Crypto)

  # Test doubles for the tests of code built on the GraphQL client. libcurl gives the codes
  # of the failures it fakes.
  set(testing nimbrel_testing${suffix})
  add_library(${testing} ${type} ${NIMBREL_TESTING_SOURCES})
  target_link_libraries(${testing} PUBLIC ${graphql} PRIVATE CURL::libcurl Threads::Threads)

  # Installed, a shared library on top of the GraphQL library finds it beside it.
  if(APPLE)
    set_target_properties(${service} ${schema} ${testing} PROPERTIES INSTALL_RPATH @loader_path)
  else()
    set_target_properties(${service} ${schema} ${testing} PROPERTIES INSTALL_RPATH $ORIGIN)
  endif()

  foreach(lib ${graphql} ${schema} ${service} ${testing})
    target_compile_features(${lib} PUBLIC cxx_std_20)
    target_compile_options(${lib} PRIVATE ${NIMBREL_WARNINGS} ${NIMBREL_SECTIONS})
    # A shared library exports the API marked NIMBREL_EXPORT and nothing else. Before 1.0
    # a minor version may change the interface, so the soname carries it.
    set_target_properties(${lib} PROPERTIES
      CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
      VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
  endforeach()
  # Installed, a shared library on the GraphQL library finds it beside itself.
  foreach(lib ${service} ${testing})
    if(APPLE)
      set_target_properties(${lib} PROPERTIES INSTALL_RPATH @loader_path)
    else()
      set_target_properties(${lib} PROPERTIES INSTALL_RPATH $ORIGIN)
    endif()
  endforeach()
endfunction()
