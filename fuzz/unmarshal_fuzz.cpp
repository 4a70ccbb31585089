// Arbitrary bytes as the data member of a response, decoded into a record with every kind
// of place: nested records, lists of lists, optionals, a fragment, an embedded record and
// records chosen by __typename. The same bytes inside a whole response, read in one pass
// with its envelope, fail and fill the record as reading the envelope and then decoding its
// data member does.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/graphql/encode.h"
#include "nimbrel/graphql/internal/jsonutil/graphql.h"
#include "nimbrel/graphql/one_of.h"
#include "nimbrel/graphql/response.h"
#include "nimbrel/graphql/scalar.h"

namespace {

using namespace nimbrel::graphql;

struct Leaf {
  String Name;
  Int Size;
  NIMBREL_RECORD(Leaf, NIMBREL_FIELD(Name), NIMBREL_FIELD(Size))
};
struct Common {
  String Kind;
  std::optional<Leaf> Extra;
  NIMBREL_RECORD(Common, NIMBREL_FIELD(Kind), NIMBREL_FIELD(Extra))
};
struct Admin {
  Int Level;
  std::vector<Leaf> Grants;
  NIMBREL_RECORD(Admin, NIMBREL_FIELD(Level), NIMBREL_FIELD(Grants))
};
struct Node : Common {
  String ID;
  Boolean On;
  std::vector<std::vector<Int>> Grid;
  std::optional<std::vector<Leaf>> Children;
  std::optional<Admin> AsAdmin;
  Admin Always;
  std::array<Int, 2> Pair;
  double Score = 0;
  std::optional<OneOf<Leaf, Admin>> Either;
  NIMBREL_RECORD(Node, NIMBREL_FIELD(ID, "_id"), NIMBREL_EMBED(Common), NIMBREL_FIELD(On),
                 NIMBREL_FIELD(Grid), NIMBREL_FIELD(Children),
                 NIMBREL_FIELD(AsAdmin, "... on Admin"), NIMBREL_FIELD(Always, "...on Root"),
                 NIMBREL_FIELD(Pair), NIMBREL_FIELD(Score), NIMBREL_FIELD(Either))
};
struct Root {
  std::vector<Node> Nodes;
  std::optional<Node> First;
  std::vector<OneOf<Leaf, Node, Fallback<>>> Items;
  NIMBREL_RECORD(Root, NIMBREL_FIELD(Nodes, "nodes(first: 10)"), NIMBREL_FIELD(First),
                 NIMBREL_FIELD(Items))
};

// The record as JSON, or why it has none, to compare two records by.
std::string json(const Root& root) {
  std::string out;
  if (nimbrel::Error err = encodeValue(out, typeOf<Root>(), &root)) return err.message();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Root root;
  (void)nimbrel::graphql::jsonutil::UnmarshalGraphQL(input, ref(root));

  const std::string body = R"({"data":)" + std::string(input) + "}";
  Root apart;
  response envelope;
  const nimbrel::Error envelopeError = decodeResponse(body, envelope);
  const nimbrel::Error apartError =
      envelopeError ? nimbrel::Error() : jsonutil::UnmarshalGraphQL(envelope.Data, ref(apart));
  Root together;
  response read;
  nimbrel::Error decoded;
  const nimbrel::Error readError = decodeResponse(body, read, ref(together), decoded);
  if (readError.message() != envelopeError.message() || read.Data != envelope.Data ||
      (!readError && decoded.message() != apartError.message()) || json(apart) != json(together))
    __builtin_trap();
  return 0;
}
