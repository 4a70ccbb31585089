// The records a program of this project sends.
#pragma once

#include <optional>

#include <nimbrel/graphql/scalar.h>
#include <nimbrel/graphql/typeinfo.h>

namespace nimbrel_consumer {

namespace graphql = nimbrel::graphql;

// Gives the build one query record and one input record, each of which lists its members in a
// macro of its own. Defining WRONG_RECORD puts Stras in the place of Stars in the nested record,
// so the same program can be built with another field listed.
struct RepoQuery {
  struct Repository {
    graphql::String Name;
#ifdef WRONG_RECORD
    graphql::Int Stras;
    NIMBREL_RECORD(Repository, NIMBREL_FIELD(Name), NIMBREL_FIELD(Stras))  // the wrong record
#else
    graphql::Int Stars;
    NIMBREL_RECORD(Repository, NIMBREL_FIELD(Name), NIMBREL_FIELD(Stars))
#endif
  };
  std::optional<Repository> Repository;
  NIMBREL_RECORD(RepoQuery, NIMBREL_FIELD(Repository, "repository(owner: $owner, name: $name)"))
};

struct StarInput {
  graphql::String RepositoryName;
  std::optional<graphql::String> Owner;
  NIMBREL_INPUT_RECORD(StarInput, NIMBREL_FIELD(RepositoryName), NIMBREL_FIELD(Owner))
};

}  // namespace nimbrel_consumer
