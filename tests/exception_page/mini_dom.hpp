/*
 * A single pass over the string builds a tree of Node, keeping a pointer to the innermost open
 * element; text runs become tagless children with entities decoded. Every query goes through walk,
 * so its results come back in document pre-order and may include the node it was called on.
 * Problems are reported through gtest's non-fatal failures rather than exceptions, so a test keeps
 * running against a partial tree. A tree is used only after parse has returned it.
 */
#pragma once
// A small HTML reader for the page tests: elements with attributes and decoded text, enough
// to check the page's structure and that no value slipped into it as markup. It fails the
// test on a mismatched closing tag instead of repairing the tree as a browser would.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mini_dom {

// Each node is either an element or a text node. Parents own their children through unique_ptr,
// while parent is a non-owning back pointer. The root's tag is "#document".
struct Node {
  std::string tag;  // empty for text
  std::map<std::string, std::string> attributes;
  std::string text;  // decoded, for text nodes
  std::vector<std::unique_ptr<Node>> children;
  Node* parent = nullptr;

  // Splits the class attribute on single spaces and compares whole tokens, so "-app" does not
  // match "app". A double space yields an empty token, which can match only an empty name.
  bool has_class(std::string_view name) const {
    const auto it = attributes.find("class");
    if (it == attributes.end()) {
      return false;
    }
    std::string_view rest = it->second;
    while (!rest.empty()) {
      const auto space = rest.find(' ');
      if (rest.substr(0, space) == name) {
        return true;
      }
      if (space == std::string_view::npos) {
        break;
      }
      rest.remove_prefix(space + 1);
    }
    return false;
  }
  std::optional<std::string> attr(const std::string& name) const {
    const auto it = attributes.find(name);
    if (it == attributes.end()) {
      return std::nullopt;
    }
    return it->second;
  }
  // Concatenates the text of all descendants in document order; style and script contents are
  // included.
  std::string text_content() const {
    if (tag.empty()) {
      return text;
    }
    std::string out;
    for (const auto& child : children) {
      out += child->text_content();
    }
    return out;
  }
  // Returns only direct element children, so whitespace text between tags never shifts the indices
  // tests rely on.
  std::vector<const Node*> elements() const {
    std::vector<const Node*> out;
    for (const auto& child : children) {
      if (!child->tag.empty()) {
        out.push_back(child.get());
      }
    }
    return out;
  }
  void walk(const std::function<void(const Node&)>& visit) const {
    visit(*this);
    for (const auto& child : children) {
      child->walk(visit);
    }
  }
  // Text nodes are skipped, but the starting node itself is tested.
  std::vector<const Node*> find_all(const std::function<bool(const Node&)>& pred) const {
    std::vector<const Node*> out;
    walk([&](const Node& n) {
      if (!n.tag.empty() && pred(n)) {
        out.push_back(&n);
      }
    });
    return out;
  }
  std::vector<const Node*> by_class(std::string_view name) const {
    return find_all([&](const Node& n) { return n.has_class(name); });
  }
  std::vector<const Node*> by_tag(std::string_view name) const {
    return find_all([&](const Node& n) { return n.tag == name; });
  }
  // Returns null both when nothing matches and when several nodes match, so a duplicate id fails
  // any test that expects a node.
  const Node* by_id(const std::string& id) const {
    const auto found = find_all([&](const Node& n) { return n.attr("id") == id; });
    return found.size() == 1 ? found[0] : nullptr;
  }
  const Node* by_attr(const std::string& name, const std::string& value) const {
    const auto found = find_all([&](const Node& n) { return n.attr(name) == value; });
    return found.size() == 1 ? found[0] : nullptr;
  }
};

// Only these five entities are known. Any other '&' records a failure and is kept literally. Each
// entity is decoded once, so "&amp;lt;" reads back as "&lt;".
inline std::string decode(std::string_view text) {
  static const std::pair<std::string_view, char> ENTITIES[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    bool done = false;
    if (text[i] == '&') {
      for (const auto& [entity, c] : ENTITIES) {
        if (text.substr(i, entity.size()) == entity) {
          out += c;
          i += entity.size();
          done = true;
          break;
        }
      }
      if (!done) {
        ADD_FAILURE() << "unknown entity at " << text.substr(i, 12);
      }
    }
    if (!done) {
      out += text[i++];
    }
  }
  return out;
}

// Void tags never become the current element, so no closing tag is expected for them.
inline bool is_void(std::string_view tag) {
  return tag == "meta" || tag == "input" || tag == "br" || tag == "link" || tag == "img" ||
         tag == "hr";
}

inline std::unique_ptr<Node> parse(std::string_view html) {
  auto root = std::make_unique<Node>();
  root->tag = "#document";
  Node* current = root.get();
  std::size_t i = 0;
  auto add_text = [&](std::string_view raw) {
    if (raw.empty()) {
      return;
    }
    auto node = std::make_unique<Node>();
    node->text = decode(raw);
    node->parent = current;
    current->children.push_back(std::move(node));
  };
  while (i < html.size()) {
    const auto lt = html.find('<', i);
    if (lt == std::string_view::npos) {
      add_text(html.substr(i));
      break;
    }
    add_text(html.substr(i, lt - i));
    // Doctypes and comments are skipped up to the next '>'.
    if (html.substr(lt, 2) == "<!") {
      i = html.find('>', lt) + 1;
      continue;
    }
    const auto gt = html.find('>', lt);
    if (gt == std::string_view::npos) {
      ADD_FAILURE() << "unterminated tag";
      break;
    }
    std::string_view inside = html.substr(lt + 1, gt - lt - 1);
    i = gt + 1;
    // A closing tag must match the innermost open element. On a mismatch the partial tree is
    // returned at once.
    if (!inside.empty() && inside[0] == '/') {
      const std::string tag(inside.substr(1));
      if (current->tag != tag) {
        ADD_FAILURE() << "closing </" << tag << "> inside <" << current->tag << ">";
        return root;
      }
      current = current->parent;
      continue;
    }
    auto node = std::make_unique<Node>();
    std::size_t k = 0;
    // The tag name runs to the first space. Attributes are then split on spaces outside quoted
    // values.
    while (k < inside.size() && inside[k] != ' ') {
      ++k;
    }
    node->tag = std::string(inside.substr(0, k));
    while (k < inside.size()) {
      while (k < inside.size() && inside[k] == ' ') {
        ++k;
      }
      const std::size_t name_start = k;
      while (k < inside.size() && inside[k] != '=' && inside[k] != ' ') {
        ++k;
      }
      const std::string name(inside.substr(name_start, k - name_start));
      std::string value;
      if (k < inside.size() && inside[k] == '=') {
        ++k;
        // Values must be double-quoted. An attribute without '=' is stored with an empty value, so
        // attr("open").has_value() is true for a bare open.
        EXPECT_EQ(inside[k], '"') << "unquoted attribute " << name;
        const auto close = inside.find('"', k + 1);
        value = decode(inside.substr(k + 1, close - k - 1));
        k = close + 1;
      }
      if (!name.empty()) {
        EXPECT_FALSE(node->attributes.contains(name)) << "repeated attribute " << name;
        node->attributes[name] = value;
      }
    }
    node->parent = current;
    Node* raw = node.get();
    current->children.push_back(std::move(node));
    // Style and script contents are taken raw, without decoding or parsing, up to the matching end
    // tag, so CSS selectors with '>' or '~' are never read as tags.
    if (raw->tag == "style" || raw->tag == "script") {
      const std::string end = "</" + raw->tag + ">";
      const auto close = html.find(end, i);
      auto text = std::make_unique<Node>();
      text->text = std::string(html.substr(i, close - i));
      text->parent = raw;
      raw->children.push_back(std::move(text));
      i = close + end.size();
      continue;
    }
    if (!is_void(raw->tag)) {
      current = raw;
    }
  }
  // Any element still open at the end of the input is reported here.
  EXPECT_EQ(current, root.get()) << "unclosed <" << current->tag << ">";
  return root;
}

}  // namespace mini_dom
