// The schema that the checker's tests check records against; its lines are named in the
// tests' expectations, so it changes only with them.
#pragma once

#include <string_view>

namespace nimbrel::testing {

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
