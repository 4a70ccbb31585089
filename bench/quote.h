// The record the subscription benchmarks fill from each event, over either transport.
#pragma once

#include "nimbrel/graphql/scalar.h"
#include "nimbrel/graphql/typeinfo.h"

namespace nimbrel::bench {

struct Quote {
  struct Price {
    graphql::String Symbol;
    graphql::Int Cents;
    graphql::Int Volume;
    graphql::Boolean Open;
    NIMBREL_RECORD(Price, NIMBREL_FIELD(Symbol), NIMBREL_FIELD(Cents), NIMBREL_FIELD(Volume),
                   NIMBREL_FIELD(Open))
  } Price;
  NIMBREL_RECORD(Quote, NIMBREL_FIELD(Price, "price(symbol: $symbol)"))
};

}  // namespace nimbrel::bench
