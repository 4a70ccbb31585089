#include "demo/console.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "nimbrel/graphql/encode.h"
#include "nimbrel/json/reader.h"
#include "nimbrel/json/terminal.h"
#include "nimbrel/json/utf8.h"
#include "nimbrel/json/writer.h"
#include "nimbrel/stdlog.h"

namespace nimbrel::console {

namespace {

using json::Token;
using json::TokenKind;
using json::TokenReader;

bool colourDecision = false;

// Output is handed on in pieces of about this size, so that memory stays bounded whatever
// the size of the text, and a small output is one piece.
constexpr std::size_t kPiece = std::size_t{64} << 10;

// Deeper input fails: its indentation alone would grow with the square of the depth.
constexpr std::size_t kMaxDepth = 10000;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Collects a text and passes it to `flush` whenever it reaches a piece; without `flush`
// the whole text stays in `text`.
class Pieces {
 public:
  explicit Pieces(const Sink* flush) : flush_(flush) {}

  std::string text;

  // After each addition: passes the text on once it has grown to a piece.
  void settle() {
    if (flush_ != nullptr && text.size() >= kPiece) finish();
  }
  // Passes on whatever is left.
  void finish() {
    if (flush_ != nullptr && !text.empty()) {
      (*flush_)(text);
      text.clear();
    }
  }
  // Adds `s` in pieces, so that a long token never sits whole in the buffer.
  void add(std::string_view s) {
    while (!s.empty()) {
      const std::size_t n = flush_ == nullptr ? s.size() : std::min(s.size(), kPiece);
      text.append(s.substr(0, n));
      s.remove_prefix(n);
      settle();
    }
  }

 private:
  const Sink* flush_;
};

// Appends JSON text (the inside of a string as encoded, valid UTF-8) with DEL and the
// hidden controls (C1 controls, bidirectional and invisible format characters), which the
// wire format leaves bare, shown as \u escapes: a terminal acts on them.
void addVisible(Pieces& out, std::string_view encoded) {
  constexpr char kHex[] = "0123456789abcdef";
  const auto* bytes = reinterpret_cast<const unsigned char*>(encoded.data());
  for (std::size_t i = 0; i < encoded.size();) {
    const unsigned char c = bytes[i];
    const std::size_t n =
        c < 0x80
            ? 1
            : std::max<std::size_t>(json::utf8SequenceLength(bytes + i, encoded.size() - i), 1);
    if (const std::uint32_t cp = json::utf8CodePoint(bytes + i, n);
        cp == 0x7F || (n > 1 && json::isHiddenControl(cp))) {
      out.text += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.text += kHex[(cp >> shift) & 0xF];
    } else {
      out.text.append(encoded.substr(i, n));
    }
    i += n;
    if ((i & 0xFFF) < n) out.settle();
  }
  out.settle();
}

// Appends `s` as the inside of a JSON string without HTML escapes, by the writer's rules
// and addVisible. A long text goes in pieces cut at character boundaries.
void addEscaped(Pieces& out, std::string_view s) {
  std::string piece;
  while (!s.empty()) {
    std::size_t n = std::min(s.size(), kPiece);
    while (n < s.size() && n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    if (n == 0) n = std::min(s.size(), kPiece);
    piece.clear();
    json::writeString(piece, s.substr(0, n), false);
    s.remove_prefix(n);
    addVisible(out, std::string_view(piece).substr(1, piece.size() - 2));
  }
}

// Length of the unit of string text at s[i] that a cut must not split: an escape (a
// surrogate pair as one), or a lead byte with the continuation bytes after it.
std::size_t unitLength(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  if (at(0) == '\\') {
    if (at(1) != 'u') return 2;
    const bool high = (at(2) | 0x20) == 'd' &&
                      std::string_view("89ab").find(char(at(3) | 0x20)) != std::string_view::npos;
    return high && at(6) == '\\' && at(7) == 'u' ? 12 : 6;
  }
  std::size_t n = 1;
  if (at(0) >= 0xC0) {
    while (n < 4 && (at(n) & 0xC0) == 0x80) ++n;
  }
  return n;
}

// Appends a string from its raw text (between the quotes, checked), resolving its escapes
// a piece at a time, so that a long string is never held whole.
void addRawString(Pieces& out, std::string_view raw) {
  out.text += '"';
  std::string quoted;
  while (!raw.empty()) {
    std::size_t n = 0;
    while (n < raw.size() && n < kPiece) n += unitLength(raw, n);
    n = std::min(n, raw.size());
    const std::string_view part = raw.substr(0, n);
    raw.remove_prefix(n);
    if (std::all_of(part.begin(), part.end(), [](char c) { return c != '\\' && c > 0; })) {
      addEscaped(out, part);  // plain ASCII: its own text
      continue;
    }
    quoted.assign(1, '"').append(part).append(1, '"');
    TokenReader reader(quoted);
    addEscaped(out, reader.next().value.text);
  }
  out.text += '"';
}

void addString(Pieces& out, std::string_view s) {
  out.text += '"';
  addEscaped(out, s);
  out.text += '"';
}

// Reads the first value of `data` through without keeping anything of it, then counts its
// depth. The rendering starts only after this, so a broken body shows nothing at all.
Error checkValue(std::string_view data) {
  TokenReader reader(data);
  auto [raw, err] = reader.skipValue();
  if (err) return err;
  std::size_t depth = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    switch (raw[i]) {
      case '"':
        for (++i; raw[i] != '"'; ++i) i += raw[i] == '\\' ? 1 : 0;
        break;
      case '[':
      case '{':
        if (++depth > kMaxDepth) return Error("JSON nested too deeply");
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return {};
}

constexpr std::string_view kKeyColour = "34;1";
constexpr std::string_view kStringColour = "32;1";
constexpr std::string_view kBoolColour = "33;1";
constexpr std::string_view kNumberColour = "36;1";
constexpr std::string_view kNullColour = "30;1";

// Renders a value already checked by checkValue, straight from the input: lists element
// by element as they are read; objects by a table of their members' key offsets, sorted,
// one per key. Nothing else of the value is copied, so memory stays a small share of the
// input whatever its shape. `Offset` is the narrowest type that holds every offset with a
// bit to spare.
template <class Offset>
class Renderer {
 public:
  Renderer(std::string_view data, bool colour, Pieces& out)
      : data_(data), colour_(colour), out_(out) {}

  void run() {
    sources_.push_back({TokenReader(data_), 0});
    value(sources_.back());
    while (!open_.empty()) {
      if (open_.back() == kObject) {
        nextMember();
      } else {
        nextElement();
      }
    }
  }

 private:
  // A reader over the input from `base` on; `at` is where its last token ended, counted
  // from `base` as its tokens' offsets are.
  struct Source {
    TokenReader reader;
    std::size_t base;
    std::size_t at = 0;
  };
  // An open object: its key offsets, a set kPlain bit where the key is its own text, and
  // how many rows are written.
  struct Object {
    std::vector<Offset> members;
    std::size_t rows = 0;
  };
  static constexpr Offset kPlain = Offset{1} << (std::numeric_limits<Offset>::digits - 1);
  // One byte per open container, innermost last, so that deep lists cost next to nothing;
  // an open list reads from sources_.back(), an open object is objects_.back().
  static constexpr char kNewList = 'l';
  static constexpr char kList = 'L';  // a list with a row written
  static constexpr char kObject = 'o';

  // The input has been checked: no token fails.
  static Token read(Source& s) {
    const Token token = s.reader.next().value;
    s.at = token.end;
    return token;
  }

  // The first byte of the next token of `s`.
  [[nodiscard]] char peek(const Source& s) const {
    std::size_t i = s.base + s.at;
    while (isSpace(data_[i]) || data_[i] == ',') ++i;
    return data_[i];
  }

  void nextElement() {
    Source& source = sources_.back();
    const std::size_t level = open_.size();
    if (peek(source) == ']') {
      (void)read(source);
      close(']');
      return;
    }
    if (open_.back() == kList) out_.text += ",\n";
    open_.back() = kList;
    out_.text.append(2 * level, ' ');
    value(source);
  }

  void nextMember() {
    Object& o = objects_.back();
    const std::size_t level = open_.size();
    if (o.rows == o.members.size()) {
      sources_.pop_back();
      objects_.pop_back();
      close('}');
      return;
    }
    if (o.rows > 0) {
      out_.text += ",\n";
      sources_.pop_back();  // the previous member's
    }
    out_.text.append(2 * level, ' ');
    std::string key;
    const std::size_t valueAt = readKey(o.members[o.rows++], key);
    addToken(kKeyColour, [&] { addString(out_, key); });
    out_.text += ": ";
    sources_.push_back({TokenReader(data_.substr(valueAt)), valueAt});
    value(sources_.back());  // may open another: `o` is not used past here
  }

  void close(char delim) {
    open_.pop_back();
    out_.text += '\n';
    out_.text.append(2 * open_.size(), ' ');
    out_.text += delim;
    out_.settle();
  }

  // Renders the next value of `source`; a list or an object is opened for the loop of run.
  void value(Source& source) {
    if (peek(source) == '"') {
      // Strings are read raw and resolved in pieces: the reader would hold one whole.
      const std::string_view raw = source.reader.skipValue().value;
      source.at = static_cast<std::size_t>(raw.data() + raw.size() - data_.data()) - source.base;
      addToken(kStringColour, [&] { addRawString(out_, raw.substr(1, raw.size() - 2)); });
      return;
    }
    const Token token = read(source);
    switch (token.kind) {
      case TokenKind::Null:
        addToken(kNullColour, [&] { out_.text += "null"; });
        return;
      case TokenKind::Bool:
        addToken(kBoolColour, [&] { out_.text += token.boolean ? "true" : "false"; });
        return;
      case TokenKind::Number:
        addToken(kNumberColour, [&] { out_.add(token.text); });
        return;
      case TokenKind::String:
      case TokenKind::Delim:
      case TokenKind::End:
        break;
    }
    if (token.delim == '[') {
      if (peek(source) == ']') {
        (void)read(source);
        out_.text += "[]";
      } else {
        out_.text += "[\n";
        open_ += kNewList;
      }
    } else {
      std::vector<Offset> members = collectMembers(source);
      if (members.empty()) {
        out_.text += "{}";
      } else {
        out_.text += "{\n";
        objects_.push_back({std::move(members)});
        open_ += kObject;
      }
    }
    out_.settle();
  }

  // Reads an object's members through to its closing brace: the offset of each key, sorted
  // by key text and, within a key, by position, of which the last is kept.
  std::vector<Offset> collectMembers(Source& source) {
    std::vector<Offset> members;
    for (;;) {
      const Token key = read(source);
      if (key.kind == TokenKind::Delim) break;  // the closing brace
      const std::string_view raw =
          data_.substr(source.base + key.begin + 1, key.end - key.begin - 2);
      auto at = static_cast<Offset>(source.base + key.begin);
      if (raw == key.text && raw.find('\\') == std::string_view::npos) at |= kPlain;
      members.push_back(at);
      const std::string_view skipped = source.reader.skipValue().value;
      source.at =
          static_cast<std::size_t>(skipped.data() + skipped.size() - data_.data()) - source.base;
    }
    std::string a;
    std::string b;
    std::sort(members.begin(), members.end(), [&](Offset x, Offset y) {
      const int c = keyText(x, a).compare(keyText(y, b));
      return c != 0 ? c < 0 : (x & ~kPlain) < (y & ~kPlain);
    });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && keyText(members[i], a) == keyText(members[i + 1], b)) continue;
      members[kept++] = members[i];
    }
    members.resize(kept);
    return members;
  }

  // The text of the key at `member`; `scratch` holds it when escapes had to be resolved.
  std::string_view keyText(Offset member, std::string& scratch) const {
    const std::size_t at = member & ~kPlain;
    if (member & kPlain) {
      return data_.substr(at + 1, data_.find('"', at + 1) - at - 1);
    }
    readKey(member, scratch);
    return scratch;
  }

  // Puts the resolved text of the key at `member` into `key`; returns the offset of its
  // value.
  std::size_t readKey(Offset member, std::string& key) const {
    const std::size_t at = member & ~kPlain;
    TokenReader reader(data_.substr(at));
    const Token token = reader.next().value;
    key.assign(token.text);
    std::size_t valueAt = at + token.end;
    while (isSpace(data_[valueAt]) || data_[valueAt] == ':') ++valueAt;
    return valueAt;
  }

  template <class Write>
  void addToken(std::string_view codes, Write write) {
    if (colour_) {
      out_.text += "\x1b[";
      out_.text += codes;
      out_.text += 'm';
    }
    write();
    if (colour_) out_.text += "\x1b[0m";
    out_.settle();
  }

  std::string_view data_;
  bool colour_;
  Pieces& out_;
  std::string open_;
  std::vector<Object> objects_;
  std::deque<Source> sources_;  // the root's reader, then one per open object with a member
                                // being rendered
};

Error render(std::string_view data, bool colour, Pieces& out) {
  if (Error err = checkValue(data)) return err;
  // The checked value ends inside the input, so its offsets fit the input's size.
  if (data.size() < (std::size_t{1} << 31)) {
    Renderer<std::uint32_t>(data, colour, out).run();
  } else {
    Renderer<std::uint64_t>(data, colour, out).run();
  }
  return {};
}

// Tab indentation of compact JSON: one line per member or element, "key": value, empty
// containers kept as {} or []; strings through addVisible.
void indentWithTabs(std::string_view compact, Pieces& out) {
  std::size_t depth = 0;
  auto newline = [&] {
    out.text += '\n';
    out.text.append(depth, '\t');
  };
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    switch (c) {
      case '"': {
        // The encoder's strings hold no bare quote; an escaped one is skipped with its
        // backslash.
        std::size_t end = i + 1;
        while (end < compact.size() && compact[end] != '"') end += compact[end] == '\\' ? 2 : 1;
        out.text += '"';
        addVisible(out, compact.substr(i + 1, end - i - 1));
        out.text += '"';
        i = end;
        break;
      }
      case '{':
      case '[': {
        out.text += c;
        std::size_t j = i + 1;
        while (j < compact.size() && isSpace(compact[j])) ++j;
        if (j < compact.size() && (compact[j] == '}' || compact[j] == ']')) {
          out.text += compact[j];
          i = j;
        } else {
          ++depth;
          newline();
        }
        break;
      }
      case '}':
      case ']':
        if (depth > 0) --depth;
        newline();
        out.text += c;
        break;
      case ',':
        out.text += c;
        newline();
        break;
      case ':':
        out.text += ": ";
        break;
      default:
        if (!isSpace(c)) out.text += c;
    }
    out.settle();
  }
}

}  // namespace

bool decideColour() {
  const char* term = std::getenv("TERM");
  termios attributes{};
  colourDecision = std::getenv("NO_COLOR") == nullptr &&
                   (term == nullptr || std::string_view(term) != "dumb") &&
                   ::tcgetattr(STDOUT_FILENO, &attributes) == 0;
  return colourDecision;
}

void setColour(bool on) { colourDecision = on; }

bool colourOn() { return colourDecision; }

Result<std::string> renderColouredJSON(std::string_view data, bool colour) {
  Pieces out(nullptr);
  if (Error err = render(data, colour, out)) return {{}, err};
  return {std::move(out.text), {}};
}

Error renderColouredJSON(std::string_view data, bool colour, const Sink& sink) {
  Pieces out(&sink);
  if (Error err = render(data, colour, out)) return err;
  out.finish();
  return {};
}

void printLogLine(std::string_view line) {
  const Sink toStdout = [](std::string_view piece) { (void)writeAll(STDOUT_FILENO, piece); };
  Pieces out(&toStdout);
  (void)render(line, colourOn(), out);
  out.text += '\n';
  out.finish();
}

void printJSON(const graphql::TypeInfo& type, const void* value) {
  std::string compact;
  if (Error err = graphql::encodeValue(compact, type, value)) fatal(err.message());
  const Sink toStdout = [](std::string_view piece) {
    if (const int err = writeAll(STDOUT_FILENO, piece)) {
      fatal("write standard output: " + std::string(std::strerror(err)));
    }
  };
  Pieces out(&toStdout);
  indentWithTabs(compact, out);
  out.text += '\n';
  out.finish();
}

}  // namespace nimbrel::console
