/*
 * Feeds streams of server-sent events to an incremental parser and checks which events its
 * callback hands over, and with which error it stops. Recorder copies events into Seen values,
 * which outlive the callback and can be compared and printed. The table from Cases runs through
 * the parameterized suite, which repeats a stream under different cuts and expects one result. The
 * separate tests cover what the parser keeps between events (the retry time and the last event
 * ID), its size bound, and errors that stay in force on later calls.
 */
#include "nimbrel/graphql/event_stream.h"

#include <cctype>
#include <chrono>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::string_view_literals;
using nimbrel::Error;
using nimbrel::ErrorKind;
using nimbrel::graphql::EventStreamParser;
using nimbrel::graphql::ServerSentEvent;

struct Seen {
  std::string type, data, id;
  bool operator==(const Seen&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << "{" << s.type << "|" << s.data << "|" << s.id << "}";
  }
};

// A parser that records every event, with the bytes fed to it in pieces.
struct Recorder {
  // The callback captures this, so a Recorder must stay where it was built: in a copied or moved
  // one the parser would still append to the old object's events.
  explicit Recorder(std::size_t max = 1 << 16)
      : parser(max, [this](const ServerSentEvent& e) -> Error {
          events.push_back({std::string(e.type), std::string(e.data), std::string(e.id)});
          return {};
        }) {}

  // Feeds `pieces` in turn; the first error, if any.
  Error Feed(const std::vector<std::string_view>& pieces) {
    for (std::string_view piece : pieces) {
      // An Error converts to true when it holds a failure, so the pieces after a failed one are
      // not fed.
      if (Error err = parser.Feed(piece)) return err;
    }
    return {};
  }

  std::vector<Seen> events;
  EventStreamParser parser;
};

struct Case {
  const char* name;
  // A view keeps its length, so a stream can hold a NUL. Such a literal needs the sv suffix, since
  // the conversion from a plain literal stops at the first NUL. The literals last for the whole
  // program, which lets cases be copied freely.
  std::string_view stream;
  std::vector<Seen> events;
};

// An event without a type is expected as "message", and several data lines are joined by a
// newline: a, b and a bare `data` give "a\nb\n", the last part being empty. The byte-order marks
// are literals of their own because the "da" of "data" would otherwise be read as more hex digits
// of the escape.
std::vector<Case> Cases() {
  return {
      {"next and complete",
       "event: next\ndata: {\"a\":1}\n\nevent: complete\ndata:\n\n",
       {{"next", "{\"a\":1}", ""}, {"complete", "", ""}}},
      {"crlf", "event: next\r\ndata: x\r\n\r\n", {{"next", "x", ""}}},
      {"cr alone", "data: x\r\rdata: y\r\r", {{"message", "x", ""}, {"message", "y", ""}}},
      {"mixed line ends", "data: a\r\ndata: b\rdata: c\n\r\n", {{"message", "a\nb\nc", ""}}},
      {"multi-line data", "data: a\ndata:b\ndata\n\n", {{"message", "a\nb\n", ""}}},
      {"a bare data line first", "data\ndata: x\n\n", {{"message", "\nx", ""}}},
      {"one blank dropped", "data:  two\ndata:none\n\n", {{"message", " two\nnone", ""}}},
      {"colon inside the value", "data: a:b: c\n\n", {{"message", "a:b: c", ""}}},
      {"comments and keep-alives", ":\n\n: ping\n\n\n\n:x\ndata: y\n\n", {{"message", "y", ""}}},
      {"unknown fields skipped", "foo: bar\nEvent: next\ndata: x\n\n", {{"message", "x", ""}}},
      {"type without data", "event: complete\n\n", {{"complete", "", ""}}},
      {"empty type is a message", "event:\ndata: x\n\n", {{"message", "x", ""}}},
      {"type is per event",
       "event: a\ndata: 1\n\ndata: 2\n\n",
       {{"a", "1", ""}, {"message", "2", ""}}},
      {"id stays for later events",
       "id: 7\ndata: x\n\ndata: y\n\nid\ndata: z\n\n",
       {{"message", "x", "7"}, {"message", "y", "7"}, {"message", "z", ""}}},
      {"id alone delivers nothing", "id: 3\n\ndata: x\n\n", {{"message", "x", "3"}}},
      {"id with a NUL ignored", "id: 1\n\nid: a\0b\ndata: x\n\n"sv, {{"message", "x", "1"}}},
      {"byte-order mark at the start",
       "\xEF\xBB\xBF"
       "data: x\n\n",
       {{"message", "x", ""}}},
      {"byte-order mark later is a field name",
       "data: x\n\n\xEF\xBB\xBF"
       "data: y\n\n",
       {{"message", "x", ""}}},
      {"event cut off at the end is dropped", "data: x\n\ndata: y\n", {{"message", "x", ""}}},
      {"utf-8 kept", "data: \xC3\xA9\xE2\x82\xAC\n\n", {{"message", "\xC3\xA9\xE2\x82\xAC", ""}}},
  };
}

class Events : public ::testing::TestWithParam<Case> {};

// Whole, byte by byte, and cut in two at every place: the same events.
TEST_P(Events, AreTheSameHoweverTheBytesArrive) {
  const Case& c = GetParam();
  {
    Recorder r;
    ASSERT_FALSE(r.Feed({c.stream}));
    EXPECT_EQ(r.events, c.events) << "whole";
  }
  {
    Recorder r;
    // One-byte pieces put each CR and its LF in different calls. Were the two taken as two line
    // ends, the "crlf" case would see a blank line after `event: next` and deliver that event
    // early, without its data.
    for (std::size_t i = 0; i < c.stream.size(); ++i)
      ASSERT_FALSE(r.parser.Feed(c.stream.substr(i, 1)));
    EXPECT_EQ(r.events, c.events) << "byte by byte";
  }
  // The bound is inclusive, so the first and the last cut leave one side empty. The empty piece in
  // the middle must change nothing, even between a CR and its LF.
  for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
    Recorder r;
    ASSERT_FALSE(r.Feed({c.stream.substr(0, cut), "", c.stream.substr(cut)}));
    EXPECT_EQ(r.events, c.events) << "cut at " << cut;
  }
}

// GoogleTest accepts letters, digits and underscores in these names and wants them unique, so "one
// blank dropped" becomes "one_blank_dropped". Two case names that differ in punctuation alone
// would collide.
INSTANTIATE_TEST_SUITE_P(Stream, Events, ::testing::ValuesIn(Cases()), [](const auto& info) {
  std::string name = info.param.name;
  for (char& ch : name) {
    // The cast matters because isalnum is undefined for a negative char.
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
});

TEST(EventStream, RetryIsTakenWhenAllDigits) {
  Recorder r;
  ASSERT_FALSE(r.Feed({"retry: 1500\n\n"}));
  EXPECT_EQ(r.parser.retry(), std::chrono::milliseconds(1500));
  // A value with a letter, an empty one and one with a sign all leave the 1500 from before in
  // place.
  ASSERT_FALSE(r.Feed({"retry: 20x\nretry:\nretry: -5\n\n"}));
  EXPECT_EQ(r.parser.retry(), std::chrono::milliseconds(1500));
  EXPECT_TRUE(r.events.empty());
  EXPECT_EQ(r.parser.lastEventId(), "");
}

// A parser for a stream after another starts from the ID that one left; an `id` field
// replaces it, an empty one clears it.
TEST(EventStream, TheLastEventIdOfAStreamBeforeHoldsUntilReplaced) {
  // Each case starts with the ID "7", the parser's last argument, and checks it twice: as the
  // events carry it and as the parser reports it at the end. The two differ for a lone comment,
  // which delivers no event but keeps "7".
  struct Case {
    const char* name;
    std::string_view bytes;
    std::vector<std::string> ids;  // of the events handed over
    std::string last;
  };
  const Case cases[] = {
      {"no id", "data: a\n\n", {"7"}, "7"},
      {"nothing but a comment", ": hi\n\n", {}, "7"},
      {"a new id", "data: a\n\nid: 8\ndata: b\n\n", {"7", "8"}, "8"},
      {"an empty id", "id\ndata: a\n\n", {""}, ""},
      {"an id holding a NUL", "id: 9\0\ndata: a\n\n"sv, {"7"}, "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ids;
    EventStreamParser parser(
        1024,
        [&](const ServerSentEvent& e) {
          ids.emplace_back(e.id);
          return Error();
        },
        "7");
    ASSERT_FALSE(parser.Feed(c.bytes));
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(parser.lastEventId(), c.last);
  }
}

TEST(EventStream, InvalidUtf8FailsAsDecodingAndStaysFailed) {
  Recorder r;
  // The byte C3 opens a two-byte sequence, and "(" cannot continue it. The event before the bad
  // line is still delivered, the valid one after it is not.
  const Error err = r.Feed({"data: ok\n\ndata: \xC3(\n\ndata: later\n\n"});
  EXPECT_EQ(err.kind(), ErrorKind::ResponseDecoding);
  EXPECT_EQ(err.message(), "event stream: invalid UTF-8 in a line");
  EXPECT_EQ(r.events, (std::vector<Seen>{{"message", "ok", ""}}));
  // The first error comes back for valid input too, and nothing more is delivered.
  EXPECT_EQ(r.parser.Feed("data: more\n\n"), err);
  EXPECT_EQ(r.events.size(), 1U);
}

// A line that never ends, one long line in a single piece, and many lines that make one
// event: each fails once the event passes the bound, and the parser holds no more than that.
TEST(EventStream, AnEventPastTheBoundFails) {
  constexpr std::size_t kMax = 1024;
  const std::string piece(100, 'x');
  // The value is 1024 bytes long, and the field name, colon and blank bring the line to 1030.
  const std::string longLine = "data: " + std::string(kMax, 'y') + "\n\n";
  std::string manyLines = "event: next\n";
  // No line comes near the bound here, but 200 values of 10 bytes with 199 newlines between them
  // make 2199 bytes, so the data gathered from finished lines has to count.
  for (int i = 0; i < 200; ++i) manyLines += "data: 0123456789\n";
  manyLines += "\n";

  {
    Recorder r(kMax);
    Error err;
    int fed = 0;
    // The count of 1000 ends the loop even if the parser never fails. Ten pieces make 1000 bytes
    // and eleven make 1100, which is past 1024.
    while (!err && fed < 1000) {
      err = r.parser.Feed(piece);
      ++fed;
    }
    EXPECT_EQ(err.kind(), ErrorKind::Transport);
    EXPECT_EQ(err.code(), 63);
    EXPECT_EQ(err.message(), "event stream: an event exceeds the limit of 1024 bytes");
    EXPECT_EQ(fed, 11);  // the bytes of ten pieces fit, the eleventh's do not
  }
  for (const std::string& stream : {longLine, manyLines}) {
    Recorder r(kMax);
    // The small event comes in a piece of its own, so the failure that follows must leave it
    // delivered.
    EXPECT_EQ(r.Feed({"data: first\n\n", stream}).code(), 63);
    EXPECT_EQ(r.events, (std::vector<Seen>{{"message", "first", ""}}));
  }
  // Comments count while their line is open, but not once it ends.
  Recorder r(kMax);
  // One comment line takes 1019 bytes with its newline, just under the bound, and a hundred take
  // 101900. They pass because a finished comment gives back what it counted.
  for (int i = 0; i < 100; ++i)
    ASSERT_FALSE(r.parser.Feed(": " + std::string(kMax - 8, 'z') + "\n"));
  ASSERT_FALSE(r.parser.Feed("data: after\n\n"));
  EXPECT_EQ(r.events, (std::vector<Seen>{{"message", "after", ""}}));
}

// Events far larger than a piece, the room a large one leaves given back, and what follows
// it: each whole and in order, however the bytes are cut.
TEST(EventStream, LargeEventsArriveWholeInAnyPieces) {
  const std::string big(300000, 'b');
  const std::string other(200000, 'o');
  // The third event names its type after its data, and the type still applies. The stream holds
  // over 1300000 bytes, more than the limit of 1048576 set below, while its largest event has
  // 500001 bytes of data: the limit is for an event and not for the stream.
  const std::string stream = "event: next\ndata: " + big + "\n\ndata: small\n\ndata:" + other +
                             "\ndata: " + big + "\nevent: t\n\n: " + other + "\ndata: " + big +
                             "\r\n\r\ndata: last\n\n";
  const std::vector<Seen> expected = {{"next", big, ""},
                                      {"message", "small", ""},
                                      {"t", other + "\n" + big, ""},
                                      {"message", big, ""},
                                      {"message", "last", ""}};
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, stream.size()}) {
    Recorder r(std::size_t{1} << 20);
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      ASSERT_FALSE(r.parser.Feed(std::string_view(stream).substr(at, piece)));
    }
    // The sizes must agree before the loop indexes r.events by the expected count.
    ASSERT_EQ(r.events.size(), expected.size()) << "pieces of " << piece;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(r.events[i], expected[i]) << "pieces of " << piece << ", event " << i;
    }
  }
}

TEST(EventStream, TheCallbacksErrorStopsIt) {
  int calls = 0;
  EventStreamParser parser(1024, [&](const ServerSentEvent&) -> Error {
    ++calls;
    return {ErrorKind::Canceled, "context canceled"};
  });
  // Both events come in one piece, so a count of one shows that the parser stops in the middle of
  // it.
  const Error err = parser.Feed("data: 1\n\ndata: 2\n\n");
  EXPECT_EQ(err.kind(), ErrorKind::Canceled);
  EXPECT_EQ(calls, 1);
  // The callback's error is kept like one of the parser's own: it is returned again without
  // another call.
  EXPECT_EQ(parser.Feed("data: 3\n\n"), err);
  EXPECT_EQ(calls, 1);
}

}  // namespace
