/*
 * Builds and searches an XML tree whose nodes, arrays and text come from one arena, so a tree is
 * released as a whole and not node by node. The document's methods copy names and text into the
 * arena and link nodes into arrays that Append grows. Lookups then walk those arrays in insertion
 * order, so pointers and views taken from a tree last only as long as its arena.
 */
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <new>

#include "zarqsdk/private/protocol/xml/xmlutil/xmlutil.h"

namespace zarq::protocol::xml::xmlutil {
namespace {

// Blocks stay below the allocator's threshold for mapping memory of its own,
// so that trees made one after another reuse the same heap pages; larger
// requests get a block to themselves.
constexpr size_t kBlockSize = 32 * 1024;
constexpr size_t kLargeRequest = kBlockSize / 8;

// The arena frees its blocks without running destructors, so anything a node or attribute owned
// outside it would leak.
static_assert(std::is_trivially_destructible_v<XMLNode>);
static_assert(std::is_trivially_destructible_v<XMLAttr>);

template <class T>
void Append(TreeArena& arena, T*& items, uint32_t& n, const T& value) {
  // Capacity is not stored: it is 1, 2, 4, 8 and so on, so a count of 4 means full and grows to 8,
  // while 3 still has room. This holds only while every element is added here. The outgrown array
  // stays in the arena.
  if (n == 0 || std::has_single_bit(n)) {  // the array is full
    T* grown = arena.AllocateArray<T>(n == 0 ? 1 : size_t{n} * 2);
    std::copy_n(items, n, grown);
    items = grown;
  }
  items[n++] = value;
}

}  // namespace

std::string StartElementText(const XMLName& name, std::span<const XMLAttr> attrs) {
  std::string out = "{{";
  out.append(name.Space).append(" ").append(name.Local).append("} [");
  for (size_t i = 0; i < attrs.size(); ++i) {
    if (i > 0) out += ' ';
    out.append("{{").append(attrs[i].Name.Space).append(" ").append(attrs[i].Name.Local);
    out.append("} ").append(attrs[i].Value).append("}");
  }
  return out + "]}";
}

TreeArena::~TreeArena() {
  while (blocks_ != nullptr) {
    Block* next = blocks_->next;
    std::free(blocks_);
    blocks_ = next;
  }
}

void* TreeArena::AllocateSlow(size_t size, size_t align) {
  const size_t header =
      (sizeof(Block) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
  // Counting align leaves room to round the start up, which needs align to be a power of two. A
  // small request that gets here starts a new block and abandons what is left of the current one.
  const bool large = size + align > kLargeRequest;
  const size_t bytes = large ? header + size + align : kBlockSize;
  auto* block = static_cast<Block*>(std::malloc(bytes));
  if (block == nullptr) throw std::bad_alloc();
  reserved_ += bytes;
  char* data = reinterpret_cast<char*>(block) + header;
  auto p = (reinterpret_cast<uintptr_t>(data) + align - 1) & ~(uintptr_t{align} - 1);
  if (large && blocks_ != nullptr) {
    // Behind the current block, which goes on serving small requests.
    block->next = blocks_->next;
    blocks_->next = block;
    return reinterpret_cast<void*>(p);
  }
  block->next = blocks_;
  blocks_ = block;
  cur_ = reinterpret_cast<char*>(p + size);
  end_ = reinterpret_cast<char*>(block) + bytes;
  return reinterpret_cast<void*>(p);
}

std::vector<const XMLNode*> XMLNode::ChildrenNamed(std::string_view local) const {
  std::vector<const XMLNode*> out;
  for (const XMLNode* c : Children()) {
    if (c->Name.Local == local) out.push_back(c);
  }
  return out;
}

const XMLNode* XMLNode::FirstChild(std::string_view local) const {
  for (const XMLNode* c : Children()) {
    if (c->Name.Local == local) return c;
  }
  return nullptr;
}

// The reader keeps `xmlns:PREFIX` declarations in the attribute list, with
// the namespace "xmlns" and the prefix as local name.
std::optional<std::string_view> XMLNode::NamespacePrefix(std::string_view uri) const {
  for (const XMLAttr& a : Attr()) {
    if (a.Name.Space == "xmlns" && a.Value == uri) return a.Name.Local;
  }
  return std::nullopt;
}

// With xmlns:a="urn:x" on this same node, an attribute type in urn:x is found as "a:type" (1 + 1 +
// 4 bytes). Without that declaration the namespace itself stands before the colon. A name without
// a colon never matches.
std::optional<std::string_view> XMLNode::FindElem(std::string_view name) const {
  for (const XMLAttr& a : Attr()) {
    std::string_view alias = a.Name.Space;
    if (auto prefix = NamespacePrefix(a.Name.Space)) alias = *prefix;
    if (name.size() == alias.size() + 1 + a.Name.Local.size() && name.starts_with(alias) &&
        name[alias.size()] == ':' && name.ends_with(a.Name.Local)) {
      return a.Value;
    }
  }
  return std::nullopt;
}

XMLNode& XMLDocument::AddChild(XMLNode& parent, std::string_view local) {
  auto* child = new (arena_.Allocate(sizeof(XMLNode), alignof(XMLNode))) XMLNode;
  child->Name.Local = arena_.Copy(local);
  child->parent = &parent;
  Append(arena_, parent.children_, parent.num_children_, child);
  return *child;
}

void XMLDocument::SetText(XMLNode& node, std::string_view text) { node.Text = arena_.Copy(text); }

// Copies all three strings, so the caller's attribute may go away afterwards.
void XMLDocument::AddAttr(XMLNode& node, const XMLAttr& attr) {
  XMLAttr copy{{arena_.Copy(attr.Name.Space), arena_.Copy(attr.Name.Local)},
               arena_.Copy(attr.Value)};
  Append(arena_, node.attrs_, node.num_attrs_, copy);
}

}  // namespace zarq::protocol::xml::xmlutil
