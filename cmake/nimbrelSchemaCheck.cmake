# nimbrel_check_records(NAME SCHEMA FILE SOURCES SOURCE... [LIBRARIES LIB...])
#
# Builds the program NAME from SOURCES, one of which defines
#   void nimbrelCheckRecords(nimbrel::graphql::CheckList& list);
# listing records (nimbrel/schema/checklist.h), and runs it against FILE (the schema
# language, or an introspection answer when FILE ends in .json) as part of the build. A
# finding prints as "file:line: error: ...", at the record's description; an error fails
# the build, and the check runs again whenever the program or the schema changes.
function(nimbrel_check_records name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "SCHEMA" "SOURCES;LIBRARIES")
  if(NOT arg_SCHEMA OR NOT arg_SOURCES)
    message(FATAL_ERROR "nimbrel_check_records(${name}) needs SCHEMA and SOURCES")
  endif()
  get_filename_component(schema "${arg_SCHEMA}" ABSOLUTE)
  set(main "${CMAKE_CURRENT_BINARY_DIR}/${name}_main.cpp")
  file(WRITE "${main}.in" [=[
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <nimbrel/schema/checklist.h>
#include <nimbrel/schema/fetch.h>

void nimbrelCheckRecords(nimbrel::graphql::CheckList& list);

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SCHEMA\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) {
    std::fprintf(stderr, "%s: error: cannot read the schema\n", path.c_str());
    return 1;
  }
  auto [schema, err] = path.ends_with(".json") ? nimbrel::graphql::ParseIntrospection(text.str())
                                               : nimbrel::graphql::ParseSchema(text.str());
  if (err) {
    // "LINE:COLUMN: text" becomes "FILE:LINE:COLUMN: error: text".
    const std::string& message = err.message();
    const std::size_t at = message.find(": ");
    const bool placed = at != std::string::npos && at > 0 &&
                        message.find_first_not_of("0123456789:") >= at;
    std::fprintf(stderr, "%s:%s error: %s\n", path.c_str(),
                 placed ? message.substr(0, at + 1).c_str() : "",
                 placed ? message.substr(at + 2).c_str() : message.c_str());
    return 1;
  }
  nimbrel::graphql::CheckList list;
  nimbrelCheckRecords(list);
  const auto findings = list.run(schema);
  for (const auto& f : findings) {
    std::fprintf(stderr, "%s\n", nimbrel::graphql::DiagnosticLine(f).c_str());
  }
  return nimbrel::graphql::HasErrors(findings) ? 1 : 0;
}
]=])
  configure_file("${main}.in" "${main}" COPYONLY)
  add_executable(${name} ${arg_SOURCES} "${main}")
  target_link_libraries(${name} PRIVATE nimbrel::schema ${arg_LIBRARIES})
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/${name}.checked")
  add_custom_command(OUTPUT "${stamp}"
    COMMAND ${name} "${schema}"
    COMMAND ${CMAKE_COMMAND} -E touch "${stamp}"
    DEPENDS ${name} "${schema}"
    COMMENT "Checking the records of ${name} against ${arg_SCHEMA}"
    VERBATIM)
  add_custom_target(${name}_check ALL DEPENDS "${stamp}")
endfunction()
