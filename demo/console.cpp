#include "demo/console.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "nimbrel/graphql/encode.h"
#include "nimbrel/json/reader.h"
#include "nimbrel/json/writer.h"
#include "nimbrel/stdlog.h"

namespace nimbrel::console {

namespace {

using json::TokenKind;
using json::TokenReader;

bool colourDecision = false;

// Tab indentation of compact JSON: one line per member or element, "key": value, and
// empty containers kept as {} or [].
std::string indentWithTabs(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  std::size_t depth = 0;
  auto newline = [&] {
    out += '\n';
    out.append(depth, '\t');
  };
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    switch (c) {
      case '"': {
        const std::size_t start = i++;
        while (i < compact.size() && compact[i] != '"') i += compact[i] == '\\' ? 2 : 1;
        out.append(compact.substr(start, i + 1 - start));
        break;
      }
      case '{':
      case '[': {
        out += c;
        std::size_t j = i + 1;
        while (j < compact.size() && isSpace(compact[j])) ++j;
        if (j < compact.size() && (compact[j] == '}' || compact[j] == ']')) {
          out += compact[j];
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
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        if (!isSpace(c)) out += c;
    }
  }
  return out;
}

// A JSON value as read: scalars keep their text (a number's literal, a string resolved).
struct Node {
  enum class Type { Null, Bool, Number, String, Object, Array } type = Type::Null;
  bool boolean = false;
  std::string text;
  std::vector<std::string> keys;      // Object, parallel to children
  std::vector<std::size_t> children;  // Object and Array: indices into the node table
};

// Sorts an object's members by key and keeps only the last member of each key.
void settleMembers(Node& object) {
  std::vector<std::size_t> order(object.keys.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return object.keys[a] < object.keys[b]; });
  std::vector<std::string> keys;
  std::vector<std::size_t> children;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::size_t i = order[k];
    if (k + 1 < order.size() && object.keys[order[k + 1]] == object.keys[i]) continue;
    keys.push_back(std::move(object.keys[i]));
    children.push_back(object.children[i]);
  }
  object.keys = std::move(keys);
  object.children = std::move(children);
}

// Deeper input fails: its indentation alone would grow with the square of the depth.
constexpr std::size_t kMaxDepth = 10000;

// Reads the first JSON value of `data` into `nodes`; the root is nodes[0].
Error readTree(std::string_view data, std::vector<Node>& nodes) {
  struct Open {
    std::size_t node;
    bool wantKey;  // objects only: the next string is a key
  };
  std::vector<Open> open;
  std::string key;
  TokenReader reader(data);
  for (;;) {
    auto [token, err] = reader.next();
    if (err) return err;
    if (token.kind == TokenKind::End) return Error(std::string(json::kUnexpectedEnd));

    if (token.kind == TokenKind::Delim && (token.delim == '}' || token.delim == ']')) {
      if (open.empty()) return Error("unexpected '" + std::string(1, token.delim) + "'");
      Node& closed = nodes[open.back().node];
      if (closed.type == Node::Type::Object) settleMembers(closed);
      open.pop_back();
      if (open.empty()) return {};
      continue;
    }
    if (!open.empty() && open.back().wantKey) {  // the reader lets only strings stand here
      key.assign(token.text);
      open.back().wantKey = false;
      continue;
    }

    Node node;
    switch (token.kind) {
      case TokenKind::Delim:
        node.type = token.delim == '{' ? Node::Type::Object : Node::Type::Array;
        break;
      case TokenKind::String:
        node.type = Node::Type::String;
        node.text.assign(token.text);
        break;
      case TokenKind::Number:
        node.type = Node::Type::Number;
        node.text.assign(token.text);
        break;
      case TokenKind::Bool:
        node.type = Node::Type::Bool;
        node.boolean = token.boolean;
        break;
      case TokenKind::Null:
      case TokenKind::End:
        break;
    }
    const bool container = node.type == Node::Type::Object || node.type == Node::Type::Array;
    const std::size_t index = nodes.size();
    nodes.push_back(std::move(node));
    if (!open.empty()) {
      Node& parent = nodes[open.back().node];
      if (parent.type == Node::Type::Object) {
        parent.keys.push_back(std::move(key));
        key.clear();
        open.back().wantKey = true;
      }
      parent.children.push_back(index);
    }
    if (container) {
      if (open.size() == kMaxDepth) return Error("JSON nested too deeply");
      open.push_back({index, nodes[index].type == Node::Type::Object});
    } else if (open.empty()) {
      return {};
    }
  }
}

constexpr std::string_view kKeyColour = "34;1";
constexpr std::string_view kStringColour = "32;1";
constexpr std::string_view kBoolColour = "33;1";
constexpr std::string_view kNumberColour = "36;1";
constexpr std::string_view kNullColour = "30;1";

class Renderer {
 public:
  explicit Renderer(bool colour) : colour_(colour) {}

  std::string render(const std::vector<Node>& nodes) {
    struct Frame {
      std::size_t node;
      std::size_t next;  // the next child to render
      std::size_t level;
    };
    std::vector<Frame> frames;
    auto value = [&](std::size_t index, std::size_t level) {
      const Node& n = nodes[index];
      switch (n.type) {
        case Node::Type::Null:
          token(kNullColour, [&] { out_ += "null"; });
          return;
        case Node::Type::Bool:
          token(kBoolColour, [&] { out_ += n.boolean ? "true" : "false"; });
          return;
        case Node::Type::Number:
          token(kNumberColour, [&] { out_ += n.text; });
          return;
        case Node::Type::String:
          token(kStringColour, [&] { json::writeString(out_, n.text, false); });
          return;
        case Node::Type::Object:
        case Node::Type::Array:
          break;
      }
      const bool object = n.type == Node::Type::Object;
      if (n.children.empty()) {
        out_ += object ? "{}" : "[]";
        return;
      }
      out_ += object ? "{\n" : "[\n";
      frames.push_back({index, 0, level});
    };

    value(0, 1);
    while (!frames.empty()) {
      Frame& f = frames.back();
      const Node& n = nodes[f.node];
      const bool object = n.type == Node::Type::Object;
      if (f.next == n.children.size()) {
        out_ += '\n';
        out_.append(2 * (f.level - 1), ' ');
        out_ += object ? '}' : ']';
        frames.pop_back();
        continue;
      }
      if (f.next > 0) out_ += ",\n";
      out_.append(2 * f.level, ' ');
      if (object) {
        token(kKeyColour, [&] { json::writeString(out_, n.keys[f.next], false); });
        out_ += ": ";
      }
      const std::size_t child = n.children[f.next++];
      const std::size_t level = f.level + 1;
      value(child, level);  // may grow `frames`: `f` is not used past here
    }
    return std::move(out_);
  }

 private:
  template <class Write>
  void token(std::string_view codes, Write write) {
    if (colour_) {
      out_ += "\x1b[";
      out_ += codes;
      out_ += 'm';
    }
    write();
    if (colour_) out_ += "\x1b[0m";
  }

  bool colour_;
  std::string out_;
};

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
  std::vector<Node> nodes;
  if (Error err = readTree(data, nodes)) return {{}, err};
  return {Renderer(colour).render(nodes), {}};
}

void printLogLine(std::string_view line) {
  std::string text = renderColouredJSON(line).value;
  text += '\n';
  (void)writeAll(STDOUT_FILENO, text);
}

void printJSON(const graphql::TypeInfo& type, const void* value) {
  std::string compact;
  if (Error err = graphql::encodeValue(compact, type, value)) fatal(err.message());
  std::string text = indentWithTabs(compact);
  text += '\n';
  if (const int err = writeAll(STDOUT_FILENO, text)) {
    fatal("write standard output: " + std::string(std::strerror(err)));
  }
}

}  // namespace nimbrel::console
