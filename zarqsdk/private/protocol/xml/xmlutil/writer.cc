// Our XML token writer and the writing of a tree.
#include <algorithm>

#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/private/protocol/xml/xmlutil/xmlutil.h"

namespace zarq::protocol::xml::xmlutil {
namespace {

// The length of the UTF-8 sequence at s[i] whose code point XML 1.0 allows,
// or 0 when there is none (a malformed sequence or a forbidden character).
size_t ValidCharLength(std::string_view s, size_t i) {
  // The lead byte gives the length and the first bits, and each following byte adds six more. E2
  // 82 AC starts with cp 0x02, grows to 0x82 and then to 0x20AC, and the result is 3.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return (b0 >= 0x20 || b0 == '\t' || b0 == '\n' || b0 == '\r') ? 1 : 0;
  size_t len;
  uint32_t cp;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text ends here, before the loop below would read past it.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Indexed by len: the least code point that needs that many bytes. C0 AF decodes to 0x2F, below
  // kMin[2] = 0x80, so it gives 0.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len]) return 0;  // overlong
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF || cp > 0x10FFFF) return 0;
  return len;
}

// Names are written as held: the writer's trees carry the whole name
// ("xsi:type", "xmlns:xsi") in the local part and never invent a prefix.
void WriteName(std::string& out, const XMLName& name) { out += name.Local; }

}  // namespace

// Serves text and attribute values alike. Tab, line feed and carriage return go out as references
// because an XML reader turns raw ones in attribute values into spaces and a raw carriage return
// in text into a line feed.
void Encoder::Escape(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    switch (c) {
      case '&':
        out_ += "&amp;";
        break;
      case '<':
        out_ += "&lt;";
        break;
      case '>':
        out_ += "&gt;";
        break;
      case '"':
        out_ += "&quot;";
        break;
      case '\'':
        out_ += "&apos;";
        break;
      case '\t':
        out_ += "&#x9;";
        break;
      case '\n':
        out_ += "&#xA;";
        break;
      case '\r':
        out_ += "&#xD;";
        break;
      default: {
        size_t n = ValidCharLength(text, i);
        if (n == 0) {
          // Only the first error is kept and writing goes on without the bad byte, so the output
          // after a failure is incomplete and the caller has to look at Flush().
          if (!err_) {
            err_ = zarq::base::Errorf(
                "xml: text holds a byte XML cannot carry (0x%02x at offset %d)",
                static_cast<int64_t>(static_cast<unsigned char>(c)), static_cast<int64_t>(i));
          }
          n = 1;
        } else {
          out_.append(text.substr(i, n));
        }
        i += n;
        // i already stands behind the whole sequence, so the increment below the switch must be
        // skipped.
        continue;
      }
    }
    ++i;
  }
}

bool Encoder::StartElement(const XMLName& name, std::span<const XMLAttr> attrs) {
  if (name.Local.empty()) return false;
  out_ += '<';
  WriteName(out_, name);
  for (const XMLAttr& a : attrs) {
    if (a.Name.Local.empty()) continue;
    out_ += ' ';
    WriteName(out_, a.Name);
    out_ += "=\"";
    Escape(a.Value);
    out_ += '"';
  }
  out_ += '>';
  return true;
}

void Encoder::EndElement(const XMLName& name) {
  if (name.Local.empty()) return;
  out_ += "</";
  WriteName(out_, name);
  out_ += '>';
}

void Encoder::CharData(std::string_view text) { Escape(text); }

namespace {

void WriteNode(Encoder& e, const XMLNode& node, bool sorted) {
  std::span<const XMLAttr> attrs = node.Attr();
  std::vector<XMLAttr> ordered;
  if (sorted && attrs.size() > 1) {
    // The sort works on a copy, which leaves the node's own order alone; only views are copied,
    // not the texts.
    ordered.assign(attrs.begin(), attrs.end());
    std::sort(ordered.begin(), ordered.end(), [](const XMLAttr& a, const XMLAttr& b) {
      return std::tie(a.Name.Space, a.Name.Local, a.Value) <
             std::tie(b.Name.Space, b.Name.Local, b.Value);
    });
    // attrs now points into ordered, which therefore has to live until the start tag is written.
    attrs = ordered;
  }
  if (!node.Text.empty()) {
    // An element without a name writes nothing, its text included.
    if (e.StartElement(node.Name, attrs)) {
      e.CharData(node.Text);
      e.EndElement(node.Name);
    }
    // Text wins over children: a node that has both writes its text only.
    return;
  }
  const bool named = e.StartElement(node.Name, attrs);
  if (sorted) {
    std::vector<const XMLNode*> children(node.Children().begin(), node.Children().end());
    // Stable, so that siblings of one name, such as the items of a list, keep their order: y=1,
    // x=2, y=3 is written as x=2, y=1, y=3.
    std::stable_sort(children.begin(), children.end(), [](const XMLNode* a, const XMLNode* b) {
      return a->Name.Local < b->Name.Local;
    });
    for (const XMLNode* c : children) WriteNode(e, *c, sorted);
  } else {
    for (const XMLNode* c : node.Children()) WriteNode(e, *c, sorted);
  }
  if (named) e.EndElement(node.Name);
}

}  // namespace

zarq::base::Error StructToXML(Encoder& encoder, const XMLNode& node, bool sorted) {
  WriteNode(encoder, node, sorted);
  // The error belongs to the encoder and is not reset, so an encoder that failed once reports that
  // error for later trees too.
  return encoder.Flush();
}

}  // namespace zarq::protocol::xml::xmlutil
