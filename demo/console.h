// Console output of the command-line demo: result records as tab-indented JSON and
// diagnostic lines as indented, key-sorted and (on a terminal) coloured JSON; the dated
// log line on standard error is in stdlog.h. Each output is written as it is made, in pieces
// of about 64 KiB (a small output is one write), so standard output and standard error show
// events in the order in which they happen and memory stays a small share of the text
// shown. Inside JSON strings, DEL and the hidden controls of json/terminal.h (C1 controls,
// bidirectional and invisible format characters) print as \u escapes, as terminals act on
// them.
//
//   console::decideColour();                 // once, at program start
//   console::printJSON(loginResult);         // record on standard output, or exit 1
//   nimbrel::logLine(">>>>Login failed: " + err.message());  // stdlog.h
//
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "nimbrel/base/error.h"
#include "nimbrel/graphql/typeinfo.h"

namespace nimbrel::console {

// Decides from the environment and standard output whether diagnostic lines are coloured,
// and remembers it: off when NO_COLOR is set (to anything, even empty), when TERM is
// exactly "dumb", or when standard output is not a terminal; on otherwise. Returns it.
bool decideColour();

// Sets the remembered colour decision explicitly. Off until decided or set.
void setColour(bool on);

// The remembered colour decision.
bool colourOn();

// The first JSON value of `data` (white space before it skipped, whatever follows
// ignored) with two blanks of indentation per level, object keys in ascending byte order
// (a repeated key keeps its last value), numbers exactly as written and strings
// re-encoded with <, > and & left as they are. With `colour`, keys and scalars are wrapped
// in SGR colour sequences. No trailing line feed. Fails when no complete value can be read
// or when it nests more than 10000 containers deep.
Result<std::string> renderColouredJSON(std::string_view data, bool colour = colourOn());

// Receives rendered text piece by piece.
using Sink = std::function<void(std::string_view)>;

// renderColouredJSON handing its text to `sink` in pieces of about 64 KiB as it is made.
// The whole value is read first: on failure `sink` sees nothing.
Error renderColouredJSON(std::string_view data, bool colour, const Sink& sink);

// The Log hook of the GraphQL client: `line` rendered by renderColouredJSON (the empty
// text when it is not JSON) and a line feed, on standard output. Write failures are
// ignored.
void printLogLine(std::string_view line);

// Writes the value at `value`, described by `type`, as tab-indented JSON and a line feed
// to standard output. When it cannot be encoded or written, the program ends:
// the error's text on standard error and exit status 1.
void printJSON(const graphql::TypeInfo& type, const void* value);

template <graphql::Described T>
void printJSON(const T& value) {
  printJSON(graphql::typeOf<T>(), &value);
}

}  // namespace nimbrel::console
