/*
 * Keeps checks as entries and runs them in listed order against one schema, choosing the check by
 * the entry's kind and asking for its record's description only when the list runs.
 */
#include "nimbrel/schema/checklist.h"

#include <utility>

namespace nimbrel::graphql {

void CheckList::add(Entry entry) { entries_.push_back(std::move(entry)); }

std::vector<Finding> CheckList::run(const Schema& schema) const {
  std::vector<Finding> all;
  for (const Entry& e : entries_) {
    std::vector<Finding> found;
    switch (e.kind) {
      case Entry::Query:
        found = Check(schema, RootOperation::Query, e.type(), e.variables);
        break;
      case Entry::Mutation:
        found = Check(schema, RootOperation::Mutation, e.type(), e.variables);
        break;
      case Entry::Subscription:
        found = Check(schema, RootOperation::Subscription, e.type(), e.variables);
        break;
      case Entry::Input:
        found = CheckInput(schema, e.type(), e.inputType);
        break;
    }
    for (Finding& f : found) {
      // A record described at run time has no place of its own, so its finding takes the listing
      // line. The file is a view of the entry's pointer, whose text must outlive the finding.
      if (f.file.empty()) {
        f.file = e.file;
        f.line = e.line;
      }
      all.push_back(std::move(f));
    }
  }
  return all;
}

std::string DiagnosticLine(const Finding& finding) {
  return std::string(finding.file) + ":" + std::to_string(finding.line) + ": " +
         FormatFinding(finding);
}

}  // namespace nimbrel::graphql
