// The scanner of the documents services send (see reader.h): a whole
// document in memory, read in one pass into the tree builder, or given up
// at the first thing it does not read itself. It never reports an error:
// giving up sends the document to expat, which reports it.
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "zarqsdk/private/protocol/xml/xmlutil/reader.h"

namespace zarq::protocol::xml::xmlutil {
namespace {

std::atomic<uint64_t> scanned_documents{0};

using Byte = unsigned char;

// Classes of a byte, as bits.
enum : uint8_t {
  kNameStart = 1,   // A-Z a-z _ : (a colon is a name byte without namespaces)
  kNameChar = 2,    // those, digits, "." and "-"
  kSpace = 4,       // space, tab, line feed (a carriage return is not read here)
  kTextPlain = 8,   // content kept as it is: tab, line feed, 0x20-0x7F but < & ]
  kAttrPlain = 16,  // attribute value kept as it is: 0x20-0x7F but < & " '
};

constexpr std::array<uint8_t, 256> kClasses = [] {
  std::array<uint8_t, 256> c{};
  for (int b = 0; b < 256; ++b) {
    uint8_t k = 0;
    const bool letter = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
    if (letter || b == '_' || b == ':') k |= kNameStart | kNameChar;
    if ((b >= '0' && b <= '9') || b == '.' || b == '-') k |= kNameChar;
    if (b == ' ' || b == '\t' || b == '\n') k |= kSpace;
    const bool ascii = b >= 0x20 && b < 0x80 && b != '<' && b != '&';
    if ((ascii && b != ']') || b == '\t' || b == '\n') k |= kTextPlain;
    if (ascii && b != '"' && b != '\'') k |= kAttrPlain;
    c[static_cast<size_t>(b)] = k;
  }
  return c;
}();

inline bool Is(Byte b, uint8_t cls) { return (kClasses[b] & cls) != 0; }

// The first byte from `p` on that is not kTextPlain, or one before it (the
// caller looks at each byte it stops at), or `end`.
inline const Byte* SkipText(const Byte* p, const Byte* end) {
#if defined(__SSE2__)
  // Stops at < & ] and at every byte below 0x20 or from 0x80 on (a signed
  // comparison): tab and line feed are plain but rare, the rest are not.
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i bracket = _mm_set1_epi8(']');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, amp)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, bracket), _mm_cmplt_epi8(v, space)));
    if (const auto bits = static_cast<unsigned>(_mm_movemask_epi8(hit)); bits != 0) {
      return p + std::countr_zero(bits);
    }
    p += 16;
  }
#endif
  while (p != end && Is(*p, kTextPlain)) ++p;
  return p;
}

// The first byte from `p` on that is not kNameChar, or one before it, or
// `end`.
inline const Byte* SkipNameChars(const Byte* p, const Byte* end) {
#if defined(__SSE2__)
  // Byte ranges by signed comparisons: x is in [lo, lo + n) when
  // x - lo - 128 is below n - 128.
  auto in = [](__m128i v, int lo, int n) {
    return _mm_cmplt_epi8(_mm_sub_epi8(v, _mm_set1_epi8(static_cast<char>(lo + 128))),
                          _mm_set1_epi8(static_cast<char>(n - 128)));
  };
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i name =
        _mm_or_si128(_mm_or_si128(in(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 26),
                                  in(v, '0', 11)),  // digits and ":"
                     _mm_or_si128(in(v, '-', 2), _mm_cmpeq_epi8(v, _mm_set1_epi8('_'))));
    if (const auto bits = ~static_cast<unsigned>(_mm_movemask_epi8(name)) & 0xFFFF; bits != 0) {
      return p + std::countr_zero(bits);
    }
    p += 16;
  }
#endif
  return p;
}

// The length of the UTF-8 sequence at `p` (its first byte from 0x80 on)
// of a character XML allows, or 0: a malformed or overlong sequence, a
// surrogate, U+FFFE or U+FFFF, beyond U+10FFFF, or cut by `end`.
inline size_t SequenceLength(const Byte* p, const Byte* end) {
  const Byte b0 = p[0];
  const auto left = static_cast<size_t>(end - p);
  auto follows = [](Byte b) { return (b & 0xC0) == 0x80; };
  if (b0 < 0xC2) return 0;
  if (b0 < 0xE0) return left >= 2 && follows(p[1]) ? 2 : 0;
  if (b0 < 0xF0) {
    if (left < 3) return 0;
    const Byte lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const Byte hi = b0 == 0xED ? 0x9F : 0xBF;
    if (p[1] < lo || p[1] > hi || !follows(p[2])) return 0;
    if (b0 == 0xEF && p[1] == 0xBF && p[2] >= 0xBE) return 0;
    return 3;
  }
  if (b0 < 0xF5) {
    if (left < 4) return 0;
    const Byte lo = b0 == 0xF0 ? 0x90 : 0x80;
    const Byte hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && follows(p[2]) && follows(p[3]) ? 4 : 0;
  }
  return 0;
}

// Whether a character reference may stand for `cp`.
constexpr bool AllowedChar(uint32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

char* PutUTF8(uint32_t cp, char* o) {
  if (cp < 0x80) {
    *o++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *o++ = static_cast<char>(0xC0 | (cp >> 6));
    *o++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *o++ = static_cast<char>(0xE0 | (cp >> 12));
    *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *o++ = static_cast<char>(0xF0 | (cp >> 18));
    *o++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return o;
}

// Decodes the reference at `s` (at its "&") up to `end` into `o`: one of
// the five predefined entities or a character reference (at most 7 decimal
// or 6 hexadecimal digits) of a character XML allows. Advances both; false
// for anything else.
bool DecodeReference(const Byte*& s, const Byte* end, char*& o) {
  ++s;
  const auto left = static_cast<size_t>(end - s);
  auto named = [&](std::string_view name, char c) {
    if (left < name.size() || std::memcmp(s, name.data(), name.size()) != 0) return false;
    s += name.size();
    *o++ = c;
    return true;
  };
  if (left >= 3 && s[0] == '#') {
    ++s;
    uint32_t cp = 0;
    int digits = 0;
    if (*s == 'x') {
      for (++s; s != end; ++s, ++digits) {
        const Byte c = *s;
        uint32_t d;
        if (c >= '0' && c <= '9') {
          d = c - '0';
        } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
          d = (c | 0x20) - 'a' + 10;
        } else {
          break;
        }
        if (digits == 6) return false;
        cp = cp * 16 + d;
      }
    } else {
      for (; s != end && *s >= '0' && *s <= '9'; ++s, ++digits) {
        if (digits == 7) return false;
        cp = cp * 10 + (*s - '0');
      }
    }
    if (digits == 0 || s == end || *s != ';' || !AllowedChar(cp)) return false;
    ++s;
    o = PutUTF8(cp, o);
    return true;
  }
  return named("lt;", '<') || named("gt;", '>') || named("amp;", '&') || named("quot;", '"') ||
         named("apos;", '\'');
}

// The attributes of the start tag being read, as the builder takes them.
struct Attrs {
  std::vector<std::pair<std::string_view, std::string_view>> items;
  size_t size() const { return items.size(); }
  std::string_view name(size_t i) const { return items[i].first; }
  std::string_view value(size_t i) const { return items[i].second; }
};

class Scanner {
 public:
  explicit Scanner(std::string_view doc)
      : p_(reinterpret_cast<const Byte*>(doc.data())), end_(p_ + doc.size()) {}

  TreeBuilder& tree() { return tree_; }

  // Reads the whole document; false where it gives up.
  bool Read() {
    if (end_ - p_ >= 5 && std::memcmp(p_, "<?xml", 5) == 0 && !Declaration()) return false;
    SkipSpaces();
    if (end_ - p_ < 2 || p_[0] != '<' || !Is(p_[1], kNameStart)) return false;
    ++p_;
    if (!StartTag()) return false;
    while (tree_.Depth() > 0) {
      if (!Text()) return false;
      ++p_;  // the "<" Text stopped at
      if (p_ == end_) return false;
      if (*p_ == '/') {
        ++p_;
        if (!EndTag()) return false;
      } else if (Is(*p_, kNameStart)) {
        if (!StartTag()) return false;
      } else {
        return false;
      }
    }
    SkipSpaces();
    return p_ == end_;
  }

 private:
  std::string_view View(const Byte* from, const Byte* to) const {
    return {reinterpret_cast<const char*>(from), static_cast<size_t>(to - from)};
  }

  // Past the UTF-8 sequence at p_ (its first byte from 0x80 on); false
  // where there is none of a character XML allows.
  bool SkipSequence(const Byte*& p) const {
    const size_t n = SequenceLength(p, end_);
    p += n;
    return n != 0;
  }

  // The loops below move a pointer of their own: one into the document
  // could be any byte of the scanner, p_ included, and would be stored at
  // every step.
  void SkipSpaces() {
    const Byte* p = p_;
    while (p != end_ && Is(*p, kSpace)) ++p;
    p_ = p;
  }

  // `text` at the current place: skips it when it is there.
  bool Literal(std::string_view text) {
    if (static_cast<size_t>(end_ - p_) < text.size() ||
        std::memcmp(p_, text.data(), text.size()) != 0) {
      return false;
    }
    p_ += text.size();
    return true;
  }

  // A name (its first byte checked by the caller): its bytes.
  std::string_view Name() {
    const Byte* const from = p_;
    const Byte* const end = end_;
    const Byte* p = SkipNameChars(from + 1, end);
    while (p != end && Is(*p, kNameChar)) ++p;
    p_ = p;
    return View(from, p);
  }

  // S? "=" S? and an opening quote: the quote.
  Byte EqualsQuote() {
    SkipSpaces();
    if (!Literal("=")) return 0;
    SkipSpaces();
    if (p_ == end_ || (*p_ != '"' && *p_ != '\'')) return 0;
    return *p_++;
  }

  // The declaration at the start: "<?xml" S "version" Eq "1.0", then
  // optionally S "encoding" Eq of UTF-8 in any case, S? "?>".
  bool Declaration() {
    p_ += 5;
    if (p_ == end_ || !Is(*p_, kSpace)) return false;
    SkipSpaces();
    if (!Literal("version")) return false;
    if (!Quoted("1.0", false)) return false;
    const Byte* before = p_;
    SkipSpaces();
    if (p_ != before && Literal("encoding")) {
      if (!Quoted("utf-8", true)) return false;
      SkipSpaces();
    }
    return Literal("?>");
  }

  // Eq and `text` in quotes (its letters in any case with `any_case`).
  bool Quoted(std::string_view text, bool any_case) {
    const Byte q = EqualsQuote();
    if (q == 0 || static_cast<size_t>(end_ - p_) < text.size() + 1) return false;
    for (const char t : text) {
      Byte b = *p_++;
      if (any_case && b >= 'A' && b <= 'Z') b = static_cast<Byte>(b - 'A' + 'a');
      if (b != static_cast<Byte>(t)) return false;
    }
    return *p_++ == q;
  }

  // The character data from here to the next "<", as the innermost
  // element's text when there is any; p_ ends at the "<".
  bool Text() {
    const Byte* const run = p_;
    const Byte* const end = end_;
    const Byte* p = run;
    bool references = false;
    for (;;) {
      p = SkipText(p, end);
      if (p == end) return false;
      const Byte c = *p;
      if (c == '<') break;
      if (Is(c, kTextPlain)) {
        ++p;
      } else if (c == '&') {
        references = true;
        ++p;
      } else if (c == ']') {
        if (end - p >= 3 && p[1] == ']' && p[2] == '>') return false;
        ++p;
      } else if (c < 0x80 || !SkipSequence(p)) {
        return false;  // a control character, a carriage return, bad UTF-8
      }
    }
    p_ = p;
    if (p == run) return true;
    if (!references) {
      tree_.SetRun(tree_.arena().Copy(View(run, p)));
      return true;
    }
    // The bytes between references were checked above; a decoded text is
    // never longer than its source.
    char* const out = tree_.arena().AllocateArray<char>(static_cast<size_t>(p - run));
    char* o = out;
    for (const Byte* s = run; s != p;) {
      const auto* amp = static_cast<const Byte*>(std::memchr(s, '&', static_cast<size_t>(p - s)));
      const Byte* stop = amp != nullptr ? amp : p;
      std::memcpy(o, s, static_cast<size_t>(stop - s));
      o += stop - s;
      s = stop;
      if (s != p && !DecodeReference(s, p, o)) return false;
    }
    tree_.SetRun({out, static_cast<size_t>(o - out)});
    return true;
  }

  // An attribute value after its opening quote `q`, up to and past the
  // closing one: references decoded, and tab and line feed read as spaces
  // (the white space a value without a declared type keeps).
  bool AttrValue(Byte q, std::string_view& value) {
    const Byte* const from = p_;
    const Byte* const end = end_;
    const Byte* p = from;
    bool decode = false;
    for (;;) {
      while (p != end && Is(*p, kAttrPlain)) ++p;
      if (p == end) return false;
      const Byte c = *p;
      if (c == q) break;
      if (c == '"' || c == '\'') {
        ++p;
      } else if (c == '&' || c == '\t' || c == '\n') {
        decode = true;
        ++p;
      } else if (c < 0x80 || !SkipSequence(p)) {
        return false;  // "<", a control character, a carriage return, bad UTF-8
      }
    }
    p_ = p + 1;  // past the closing quote
    if (!decode) {
      value = View(from, p);
      return true;
    }
    char* const out = tree_.arena().AllocateArray<char>(static_cast<size_t>(p - from));
    char* o = out;
    for (const Byte* s = from; s != p;) {
      if (*s == '&') {
        if (!DecodeReference(s, p, o)) return false;
      } else {
        *o++ = *s == '\t' || *s == '\n' ? ' ' : static_cast<char>(*s);
        ++s;
      }
    }
    value = {out, static_cast<size_t>(o - out)};
    return true;
  }

  // A start tag after its "<": the element opened (and closed again when
  // the tag ends in "/>").
  bool StartTag() {
    const std::string_view qname = Name();
    attrs_.items.clear();
    for (;;) {
      if (p_ == end_) return false;
      Byte c = *p_;
      if (c == '>' || c == '/') {
        if (c == '/' && (end_ - p_ < 2 || p_[1] != '>')) return false;
        const bool empty = c == '/';
        p_ += empty ? 2 : 1;
        if (tree_.Start(qname, attrs_) != nullptr) return false;
        if (empty) {
          tree_.End();
        } else {
          open_.push_back(qname);
        }
        return true;
      }
      if (!Is(c, kSpace)) return false;
      SkipSpaces();
      if (p_ == end_) return false;
      c = *p_;
      if (c == '>' || c == '/') continue;
      if (!Is(c, kNameStart)) return false;
      const std::string_view name = Name();
      const Byte q = EqualsQuote();
      std::string_view value;
      if (q == 0 || !AttrValue(q, value)) return false;
      for (const auto& a : attrs_.items) {
        if (a.first == name) return false;
      }
      attrs_.items.emplace_back(name, value);
    }
  }

  // An end tag after its "</": it closes the innermost element, whose name
  // it must carry.
  bool EndTag() {
    const std::string_view open = open_.back();
    // Mostly the name and ">" follow at once.
    if (static_cast<size_t>(end_ - p_) > open.size() && p_[open.size()] == '>' &&
        SameText(View(p_, p_ + open.size()), open)) {
      p_ += open.size() + 1;
    } else {
      if (p_ == end_ || !Is(*p_, kNameStart)) return false;
      const std::string_view qname = Name();
      SkipSpaces();
      if (!Literal(">") || !SameText(qname, open)) return false;
    }
    open_.pop_back();
    tree_.End();
    return true;
  }

  const Byte* p_;
  const Byte* end_;
  TreeBuilder tree_;
  // The names of the open elements, innermost last.
  ScratchStack<std::string_view> open_;
  Attrs attrs_;
};

}  // namespace

std::unique_ptr<XMLDocument> ScanDocument(std::string_view document) {
  Scanner scanner(document);
  if (!scanner.Read()) return nullptr;
  scanned_documents.fetch_add(1, std::memory_order_relaxed);
  return scanner.tree().Take();
}

uint64_t ScannedDocuments() { return scanned_documents.load(std::memory_order_relaxed); }

}  // namespace zarq::protocol::xml::xmlutil
