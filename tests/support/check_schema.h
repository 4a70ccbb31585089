// The schemas that the checker's tests and benchmark check records against: the tests' own,
// whose lines the tests' expectations name, so it changes only with them; and the public
// schema that the sandbox's npm packages bring.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace nimbrel::testing {

// The public schema's file: the schema language ("graphql") or the introspection answer
// ("json").
inline std::string publicSchemaPath(std::string_view ext) {
  return NIMBREL_SOURCE_DIR "/sandbox/node_modules/@octokit/graphql-schema/schema." +
         std::string(ext);
}

// Its text; empty when npm ci in sandbox/ has not installed it.
inline std::string publicSchemaText(std::string_view ext) {
  std::ifstream in(publicSchemaPath(ext));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline constexpr std::string_view kCheckSchema = R"(type Query {
  repository(owner: String!, name: String!): Repository
  node(id: ID!): Node
  search(first: Int = 10, filter: IssueFilter): [SearchResult!]!
  viewer: User!
}
type Mutation { addIssue(input: AddIssueInput!): Issue }
interface Node { id: ID! }
type Repository implements Node {
  id: ID!
  name: String!
  stars: Int!
  issues(first: Int!, states: [IssueState!]): IssueConnection!
  owner: User
  oldName: String @deprecated(reason: "Use name.")
}
type IssueConnection { nodes: [Issue] totalCount: Int! }
type Issue implements Node { id: ID! title: String! state: IssueState! score: Float }
type User implements Node { id: ID! login: String! friends: [User!]! }
union SearchResult = Issue | Repository
enum IssueState { OPEN CLOSED }
input IssueFilter { states: [IssueState!], assignee: String }
input AddIssueInput { repositoryId: ID!, title: String!, body: String, state: IssueState = OPEN }
)";

}  // namespace nimbrel::testing
