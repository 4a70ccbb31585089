// The records checked against the schema as the program builds.
#include <nimbrel/schema/checklist.h>

#include "records.h"

void nimbrelCheckRecords(nimbrel::graphql::CheckList& list) {
  using nimbrel::graphql::String;
  list.query<nimbrel_consumer::RepoQuery>({{"owner", String()}, {"name", String()}});
  list.input<nimbrel_consumer::StarInput>();
}
