/*
 * Stores parsed sections under their names and fills them from the parser's statements. A lookup
 * hashes the name, probes an index of slots and follows the slot's position to the entry. The sink
 * queues keys and headers in input order, and Apply replays them in batches, so that the slots of
 * coming headers can be fetched early. Finish must follow the last statement, or the final batch
 * never reaches the sections. The first error ends the intake, but what came before it is still
 * applied.
 */
#include "zarqsdk/internal/ini/sections.h"

#include <algorithm>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/internal/ini/ast.h"
#include "zarqsdk/internal/ini/engine.h"
#include "zarqsdk/internal/ini/parse_error.h"

namespace zarq::internal::ini {

// The pointer leads into the map, so it is lost when the section is reset.
const ini::Value* Section::Get(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

std::pair<ini::ValueType, bool> Section::ValueType(std::string_view key) const {
  const ini::Value* v = Get(key);
  return v ? std::pair{v->Type, true} : std::pair{ini::ValueType::kNone, false};
}

std::string Section::String(std::string_view key) const {
  const ini::Value* v = Get(key);
  return v ? v->StringValue() : std::string();
}

std::pair<bool, bool> Section::Bool(std::string_view key) const {
  const ini::Value* v = Get(key);
  // An absent key goes through the same reader as an empty value, so both give the same failure
  // result.
  return v ? v->BoolValue() : ini::Value().BoolValue();
}

std::pair<int64_t, bool> Section::Int(std::string_view key) const {
  const ini::Value* v = Get(key);
  return v ? v->IntValue() : ini::Value().IntValue();
}

std::pair<double, bool> Section::Float64(std::string_view key) const {
  const ini::Value* v = Get(key);
  return v ? v->FloatValue() : ini::Value().FloatValue();
}

uint64_t Sections::HashOf(std::string_view name) { return std::hash<std::string_view>{}(name); }

void Sections::Prefetch(uint64_t hash) const {
  // Without slots the mask would wrap around, hence the test. The fetch is only a hint: if the
  // index grows before the slot is used, the result is still right.
  if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
}

namespace {

// The tag of a hash in a slot: its upper half, its lowest bit set.
uint64_t TagOf(uint64_t hash) { return (hash & ~uint64_t{0xFFFFFFFF}) | (uint64_t{1} << 32); }

}  // namespace

// The low bits of the hash choose the first slot and the upper half is compared as the tag.
// Different names can share a tag, so the name itself decides. The probe ends because Find always
// leaves some slots free, and a free slot proves absence because entries are never removed.
const Section* Sections::GetSection(std::string_view name) const {
  if (slots_.empty()) return nullptr;
  const uint64_t hash = HashOf(name), tag = TagOf(hash), mask = slots_.size() - 1;
  for (uint64_t i = hash & mask;; i = (i + 1) & mask) {
    const uint64_t slot = slots_[i];
    if (slot == 0) return nullptr;
    if ((slot & ~uint64_t{0xFFFFFFFF}) == tag) {
      const Entry& e = entries_[slot & 0xFFFFFFFF];
      if (e.name == name) return &e.section;
    }
  }
}

Sections::Entry& Sections::Find(std::string_view name, uint64_t hash, bool* added) {
  // At most three quarters of the slots are in use.
  if ((entries_.size() + 1) * 4 > slots_.size() * 3) Grow();
  // The mask is taken after the growth check, since growing changes the number of slots. With 16
  // slots, 12 entries fit; the next call finds 13 * 4 > 16 * 3 and doubles them first, even if its
  // name is already there.
  const uint64_t tag = TagOf(hash), mask = slots_.size() - 1;
  for (uint64_t i = hash & mask;; i = (i + 1) & mask) {
    const uint64_t slot = slots_[i];
    if (slot == 0) {
      // The size before the append is the position of the new entry, so the slot has to be written
      // first. Positions must fit in the lower 32 bits.
      slots_[i] = tag | entries_.size();
      *added = true;
      return entries_.emplace_back(
          Entry{.name = std::string(name), .hash = hash, .section = Section()});
    }
    if ((slot & ~uint64_t{0xFFFFFFFF}) == tag) {
      Entry& e = entries_[slot & 0xFFFFFFFF];
      if (e.name == name) {
        *added = false;
        return e;
      }
    }
  }
}

void Sections::Reserve(size_t sections) {
  // Uses the same three-quarter limit as Find: 12 sections fit in 16 slots, 13 need 32 and 100
  // need 256. The number is a total that includes sections already held.
  size_t size = 16;
  while (size * 3 < sections * 4) size *= 2;
  if (size > slots_.size()) Rehash(size);
}

void Sections::Grow() { Rehash(slots_.empty() ? 16 : slots_.size() * 2); }

// The size must be a power of two, for the mask, and larger than the number of entries, so that
// each probe finds a free slot. Stored hashes are reused and the entries stay where they are, so
// references to sections remain valid.
void Sections::Rehash(size_t size) {
  slots_.assign(size, 0);
  const uint64_t mask = size - 1;
  for (size_t n = 0; n < entries_.size(); ++n) {
    const uint64_t hash = entries_[n].hash;
    uint64_t i = hash & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = TagOf(hash) | n;
  }
}

std::vector<std::string> Sections::List() const {
  std::vector<std::string> names;
  names.reserve(entries_.size());
  for (const Entry& e : entries_) names.push_back(e.name);
  // Sorts the copies; the entries themselves must keep their order because slots refer to them by
  // position.
  std::sort(names.begin(), names.end());
  return names;
}

Section& Sections::Mutable(std::string_view name) {
  bool added = false;
  return Find(name, HashOf(name), &added).section;
}

Section& Sections::Reset(std::string_view name) { return Reset(name, HashOf(name)); }

// The hash must be HashOf(name), or the section is filed where GetSection does not find it. A
// section read before is emptied in place and keeps its position.
Section& Sections::Reset(std::string_view name, uint64_t hash) {
  bool added = false;
  Entry& e = Find(name, hash, &added);
  if (!added) e.section = Section();
  return e.section;
}

namespace {

// Statements that no section can take, as the sink reports them.
zarq::base::Error UnsupportedExpression(const AST& node) {
  return NewParseError(zarq::base::Sprintf("unsupported expression %v", node.String()), node.Line);
}

zarq::base::Error UnsupportedStatement(ASTKind kind, int line) {
  return NewParseError(zarq::base::Sprintf("unsupported statement: %s", ASTKindName(kind)), line);
}

zarq::base::Error UnsupportedChildStatement(const AST& child, int line) {
  return NewParseError(
      zarq::base::Sprintf("unsupported child statement: %T",
                          zarq::base::strfmt::Arg::Typed("ini.AST", child.String())),
      line);
}

}  // namespace

namespace engine {

void SectionsSink::Statement(const Node& node) {
  if (err_) return;
  switch (node.kind) {
    case ASTKind::kExprStatement: {
      Pending& p = pending_.emplace_back();
      p.header = false;
      p.name.Keep(node.key.text);
      p.type = node.value.ValueType;
      p.raw.Keep(node.value.text);
      if (pending_.size() >= kMaxPending) Apply();
      return;
    }
    case ASTKind::kExpr:
      // Statements queued before the faulty one are stored first, so the sections hold everything
      // up to the error.
      Apply();
      err_ = UnsupportedExpression(ToAST(node));
      return;
    case ASTKind::kStmt:
      Apply();
      err_ = UnsupportedStatement(node.kind, node.line);
      return;
    case ASTKind::kCompletedSection: {
      if (node.inner != ASTKind::kSectionStatement) {
        Apply();
        err_ = UnsupportedChildStatement(ToAST(node).Children.front(), node.line);
        return;
      }
      Pending& p = pending_.emplace_back();
      p.header = true;
      p.name.Keep(node.root.text);
      // The hash is worked out once here and used again by Reset when the batch is applied.
      p.hash = Sections::HashOf(p.name.view());
      out_.Prefetch(p.hash);
      // Either limit empties the queue: the number of headers, or the number of headers and keys
      // together.
      if (++headers_ >= kBatch || pending_.size() >= kMaxPending) Apply();
      return;
    }
    default:  // skipped blocks and comments
      return;
  }
}

void SectionsSink::Finish() { Apply(); }

// current_ outlives the batch, so keys at the start of the next one still go to the last header's
// section. For "[a] k=1 [a] j=2" the second header empties the section, leaving only j.
void SectionsSink::Apply() {
  for (Pending& p : pending_) {
    if (p.header) {
      current_ = &out_.Reset(p.name.view(), p.hash);
      continue;
    }
    // Keys before the first header go to the section named "".
    if (!current_) current_ = &out_.Mutable("");
    current_->Set(std::string(p.name.view()), ini::Value(p.type, std::string(p.raw.view())));
  }
  pending_.clear();
  headers_ = 0;
}

}  // namespace engine

}  // namespace zarq::internal::ini
