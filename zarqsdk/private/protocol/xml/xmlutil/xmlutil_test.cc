/*
 * Runs the XML codec in both directions over the test records and compares exact bytes, filled
 * records, trees and error texts. Building tests turn a record or a hand-made tree into text,
 * reading tests look at the tree, and unmarshal tests look at the members filled from it.
 * Documents come from memory or through a reader, where Trickle splits them at awkward places. The
 * scan tests share the counter behind ScannedDocuments(): they take its value before a read and
 * compare it afterwards, so no other document may be scanned in between. ReadWithExpat gives the
 * tree or error they compare with.
 */
#include "zarqsdk/private/protocol/xml/xmlutil/xmlutil.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <utility>

#include "zarqsdk/private/protocol/xml/xmlutil/reader.h"

#include "zarqsdk/private/protocol/xml/xmlutil/testdata/records.h"
#include "zarqsdk/private/protocol/xml/xmlutil/tree_testing.h"
#include "zarqsdk/zarq/shape/ops.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"
#include "zarqsdk/zarq/zarqutil/zarqutil.h"

namespace zarq::protocol::xml::xmlutil {
namespace {

using testdata::Config;
using testdata::EverythingInput;
using testdata::EverythingOutput;
using testdata::Grantee;
using testdata::HeadersInput;
using testdata::Item;
using testdata::WrappedInput;
using testdata::WrappedOutput;

// The namespace the written documents declare on their root element; the expected texts are put
// together with it.
constexpr char kNS[] = "http://xmltest.zarqapis.test/doc/2024-01-01/";

// The list setters take a shared pointer to a vector, so an empty list ({}) and an absent one (a
// null pointer) stay distinct, which the tests on wrappers depend on.
template <class T>
std::shared_ptr<std::vector<T>> ListOf(std::vector<T> v) {
  return std::make_shared<std::vector<T>>(std::move(v));
}

std::shared_ptr<Item> MakeItem(std::string key, int64_t size) {
  auto i = std::make_shared<Item>();
  i->SetKey(std::move(key)).SetSize(size);
  return i;
}

// Copies the span into a vector, since a span has no comparison of its own. The names and values
// are still views, so the node's document must outlive the result.
std::vector<XMLAttr> Attrs(const XMLNode& node) { return {node.Attr().begin(), node.Attr().end()}; }

// A failed write is reported without ending the test, and the text written up to then is still
// returned. Tests that expect an error call BuildXML themselves.
std::string Write(const shape::Record& r, bool sorted = false) {
  std::string out;
  Encoder e(out);
  zarq::base::Error err = BuildXML(r, e, sorted);
  EXPECT_EQ(err, nullptr) << zarq::base::ErrorText(err);
  return out;
}

// A reader that hands out a few bytes per call.
class Trickle final : public Reader {
 public:
  // The step must be above 0: with 0, Read would hand out nothing, report no end and never move
  // on.
  Trickle(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  ReadResult Read(std::span<char> buf) override {
    // The end is reported by a call of its own with 0 bytes, never together with the last data.
    if (pos_ == data_.size()) return {0, ErrEOF()};
    // The smallest of the step, the caller's buffer and what is left. Eight bytes with a step of 3
    // come as 3, 3 and 2, then the end.
    size_t n = std::min({step_, buf.size(), data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return {n, nullptr};
  }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

// A record with a value for each kind of member the codec handles. Bucket, Owner and Skipped are
// set as well, so that a test can see them stay out of the body.
std::shared_ptr<EverythingInput> FullInput() {
  auto in = std::make_shared<EverythingInput>();
  // The name holds the five characters with predefined entities and the three written as character
  // references, so one member covers the escaping of text.
  in->SetBucket("bkt").SetOwner("hdr").SetName("a<b & \"c\" 'd'\t\n\r").SetEmpty("");
  in->SetCount(-42).SetRatio(0.1).SetEnabled(true);
  // This is 2024-03-05T15:04:05.120Z; the expected text drops the trailing zero and ends in
  // ".12Z".
  in->SetWhen(shape::Time::UnixMilli(1709651045120));
  // The RFC form has whole seconds only, so the 999 milliseconds are cut off and not rounded up:
  // the text says 15:04:05.
  in->SetWhenRfc(shape::Time::UnixMilli(1709651045999));
  // Milliseconds in, seconds out: 1500 is written as 1.5.
  in->SetWhenUnix(shape::Time::UnixMilli(1500));
  // The bytes FF 00 41 are "/wBB" in base64. They include a zero byte, which would cut the value
  // short if it were treated as a C string.
  in->SetData({0xFF, 0x00, 0x41}).SetRenamed("r").SetNested(MakeItem("n", 1));
  // The empty word in the middle must come out as an empty member element; leaving it out would
  // shift the list.
  in->SetWords(ListOf<std::optional<std::string>>({"one", "", "two"}));
  in->SetNumbers(ListOf<std::optional<int64_t>>({3, 1}));
  in->SetItems(ListOf<std::shared_ptr<Item>>({MakeItem("k1", 10), MakeItem("k2", 20)}));
  in->SetFlat(ListOf<std::optional<std::string>>({"f1", "f2"}));
  // The keys go in as b, then a, while std::map iterates in key order, so the expected document
  // has a first.
  auto labels = std::make_shared<std::map<std::string, std::optional<std::string>>>();
  (*labels)["b"] = "2";
  (*labels)["a"] = "1";
  in->SetLabels(labels);
  auto by_key = std::make_shared<std::map<std::string, std::shared_ptr<Item>>>();
  (*by_key)["y"] = MakeItem("vy", 2);
  (*by_key)["x"] = MakeItem("vx", 1);
  in->SetByKey(by_key);
  auto grantee = std::make_shared<Grantee>();
  // The type does not become a child element: it is written as the attribute xsi:type of Grantee,
  // beside the declaration of the xsi prefix.
  grantee->SetID("id-1").SetType("CanonicalUser");
  in->SetGrantee(grantee).SetToken("tok").SetSkipped("never");
  return in;
}

TEST(XMLBuild, EveryTagOnTheWire) {
  // The whole document is compared, so the order of the members counts as well. Words and Numbers
  // have a wrapper around their items, while Item and Flat repeat directly under the root. Labels
  // puts each pair into an entry element, whereas Pair lists its keys and values in turn without
  // one.
  EXPECT_EQ(
      Write(*FullInput()),
      std::string("<Everything xmlns=\"") + kNS +
          "\"><Name>a&lt;b &amp; &quot;c&quot; &apos;d&apos;&#x9;&#xA;&#xD;</Name>"
          "<Empty></Empty><Count>-42</Count><Ratio>0.1</Ratio><Enabled>true</Enabled>"
          "<When>2024-03-05T15:04:05.12Z</When><WhenRfc>Tue, 05 Mar 2024 15:04:05 GMT</WhenRfc>"
          "<WhenUnix>1.5</WhenUnix><Data>/wBB</Data><OtherName>r</OtherName>"
          "<Nested><Key>n</Key><Size>1</Size></Nested>"
          "<Words><member>one</member><member></member><member>two</member></Words>"
          "<Numbers><Number>3</Number><Number>1</Number></Numbers>"
          "<Item><Key>k1</Key><Size>10</Size></Item><Item><Key>k2</Key><Size>20</Size></Item>"
          "<Flat>f1</Flat><Flat>f2</Flat>"
          "<Labels><entry><key>a</key><value>1</value></entry>"
          "<entry><key>b</key><value>2</value></entry></Labels>"
          "<Pair><K>x</K><V><Key>vx</Key><Size>1</Size></V><K>y</K><V><Key>vy</Key><Size>2</Size></"
          "V></Pair>"
          "<Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
          "xsi:type=\"CanonicalUser\"><ID>id-1</ID></Grantee><Token>tok</Token></Everything>");
}

TEST(XMLBuild, EmptyAbsentAndLocationOnlyRecords) {
  // Only header, URI and query members: no element, no bytes.
  HeadersInput headers;
  // Both values travel outside the body. With no body member in the record there is not even an
  // empty root element.
  headers.SetBucket("b").SetOwner("o");
  EXPECT_EQ(Write(headers), "");
  // Body members all absent: the empty element.
  EverythingInput empty;
  empty.SetBucket("b");
  std::string out = Write(empty);
  // Only the start is compared, because the token's value is made up during the write. Token
  // coming right after the root tag shows that no absent member left an element.
  EXPECT_TRUE(out.starts_with(std::string("<Everything xmlns=\"") + kNS + "\"><Token>")) << out;
  // Present but empty lists and maps: wrappers for the non-flattened ones.
  EverythingInput lists;
  lists.SetToken("t").SetWords(ListOf<std::optional<std::string>>({}));
  // The only empty one of the four that leaves no trace, since a flattened list has no wrapper to
  // write.
  lists.SetItems(ListOf<std::shared_ptr<Item>>({}));
  lists.SetLabels(std::make_shared<std::map<std::string, std::optional<std::string>>>());
  lists.SetByKey(std::make_shared<std::map<std::string, std::shared_ptr<Item>>>());
  EXPECT_EQ(Write(lists), std::string("<Everything xmlns=\"") + kNS +
                              "\"><Words></Words><Labels></Labels><Pair></Pair><Token>t</Token>"
                              "</Everything>");
}

TEST(XMLBuild, IdempotencyTokenLeavesTheRecordAlone) {
  EverythingInput in;
  // The token is unset here, yet an element with a generated value is written.
  std::string out = Write(in);
  size_t at = out.find("<Token>");
  ASSERT_NE(at, std::string::npos);
  // The 7 is the length of "<Token>", so the difference is the length of the generated value
  // alone.
  EXPECT_EQ(out.find("</Token>") - at - 7, 36u) << out;
  // The generated value exists only in the written text. A caller that writes the same record
  // again without a token must not count on getting the same one.
  EXPECT_FALSE(in.Token.has_value());
  in.SetToken("");
  // A token that is set but empty still gives an element, and the record keeps its empty string.
  EXPECT_NE(Write(in).find("<Token>"), std::string::npos);
  EXPECT_EQ(in.Token, "");
}

TEST(XMLBuild, PayloadMemberIsTheDocument) {
  WrappedInput in;
  in.SetBucket("b");
  // Bucket is set, but it is no part of the body, so the text stays empty.
  EXPECT_EQ(Write(in), "");  // an absent payload writes nothing
  auto cfg = std::make_shared<Config>();
  cfg->SetMode("on").SetRules(ListOf<std::shared_ptr<Item>>({MakeItem("r", 5)}));
  in.SetConfig(cfg);
  // The payload member's element is itself the root: the outer record adds no element around it,
  // and the namespace sits on Configuration.
  EXPECT_EQ(Write(in), std::string("<Configuration xmlns=\"") + kNS +
                           "\"><Mode>on</Mode><Rule><Key>r</Key><Size>5</Size></Rule>"
                           "</Configuration>");
}

TEST(XMLWrite, SortedModeAndUnnamedNodes) {
  XMLDocument doc;
  XMLNode& top = doc.top();
  XMLNode& a = doc.AddChild(top, "a");
  // Two attributes share the name b and differ only in their value, which makes the sort go down
  // to its last key. A tree built by hand may hold such duplicates; a document that is read may
  // not.
  for (const XMLAttr& attr : {XMLAttr{{"", "z"}, "1"}, {{"", "b"}, "2"}, {{"", "b"}, "1"}}) {
    doc.AddAttr(a, attr);
  }
  doc.SetText(doc.AddChild(a, "y"), "1");
  doc.SetText(doc.AddChild(a, "x"), "2");
  doc.SetText(doc.AddChild(a, "y"), "3");
  // A node without a name writes no tags. Its attribute is dropped, and its child c appears
  // directly inside a.
  XMLNode& unnamed = doc.AddChild(a, "");
  doc.AddAttr(unnamed, {{"", "lost"}, "v"});
  doc.SetText(doc.AddChild(unnamed, "c"), "in place");
  std::string out;
  Encoder e(out);
  EXPECT_EQ(StructToXML(e, top, true), nullptr);
  // The attributes are ordered by name and then by value. Among the children the empty name sorts
  // first, so c comes before x, and the two y elements keep their order 1, 3.
  EXPECT_EQ(out, "<a b=\"1\" b=\"2\" z=\"1\"><c>in place</c><x>2</x><y>1</y><y>3</y></a>");
  // The encoder holds a reference to this string, so clearing it is enough to start a new text
  // with the same encoder.
  out.clear();
  // This starts at a instead of the unnamed top; the top writes nothing of its own, so the
  // document is complete either way.
  EXPECT_EQ(StructToXML(e, a, false), nullptr);
  EXPECT_EQ(out, "<a z=\"1\" b=\"2\" b=\"1\"><y>1</y><x>2</x><y>3</y><c>in place</c></a>");
}

TEST(XMLWrite, TextXMLCannotCarryFails) {
  // In turn a control character, a two-byte sequence cut after its first byte, the surrogate
  // U+D800, an overlong form of "/" and U+FFFE. Each takes a different way to the result 0 in the
  // writer's check of characters.
  for (std::string bad : {std::string("a\x01z"), std::string("\xC3"), std::string("\xED\xA0\x80"),
                          std::string("\xC0\xAF"), std::string("\xEF\xBF\xBE")}) {
    EverythingInput in;
    in.SetToken("t").SetName(bad);
    std::string out;
    Encoder e(out);
    zarq::base::Error err = BuildXML(in, e, false);
    // Ends the test when there is no error, because the next line dereferences it.
    ASSERT_NE(err, nullptr) << bad;
    EXPECT_NE(err->Error().find("XML cannot carry"), std::string::npos);
  }
  EverythingInput ok;
  // Characters of two, three and four bytes pass through unchanged, none of them as a reference.
  ok.SetToken("t").SetName("é€😀");
  EXPECT_NE(Write(ok).find("<Name>é€😀</Name>"), std::string::npos);
}

TEST(XMLRoundTrip, WrittenDocumentReadsBackIntoTheSameRecord) {
  auto in = FullInput();
  std::string doc = Write(*in);
  // The document is read into an input record, not an output one, so that both sides of the
  // comparison have the same type.
  EverythingInput back;
  ASSERT_EQ(UnmarshalXML(back, doc, ""), nullptr);
  // Members that travel elsewhere or never are not in the body; an ignored
  // member is still read when its element is there, but none was written.
  in->Bucket.reset();
  // What the body does not carry is removed from the original, because the record read back cannot
  // have it.
  in->Owner.reset();
  in->Skipped.reset();
  in->SetWhenRfc(shape::Time::UnixMilli(1709651045000));  // whole seconds on the wire
  // The lists, maps and nested records of the two sides are separate objects, so the comparison
  // has to go by their contents and not by their pointers.
  EXPECT_TRUE(zarqutil::DeepEqual(*in, back)) << in->String() << "\n---\n" << back.String();
  // The same through a reader that hands out 3 bytes at a time.
  EverythingInput trickled;
  // With 3 bytes per read nearly every tag and entity reference is split between two reads, and
  // the result must not show it.
  Trickle body(doc, 3);
  ASSERT_EQ(UnmarshalXML(trickled, body, ""), nullptr);
  EXPECT_TRUE(zarqutil::DeepEqual(back, trickled));
}

TEST(XMLRead, TextRuns) {
  // Each document has one root, and text is what the root must hold at the end: the last run of
  // character data directly inside it. Even an empty CDATA section counts as a run, so
  // <a>x<![CDATA[]]></a> gives "" and not "x".
  struct Case {
    std::string doc, text;
  } cases[] = {
      {"<a>x<b/>y</a>", "y"},
      {"<a>x<b/></a>", "x"},
      {"<a>x&amp;y&#65;&#x42;&lt;z&gt;&quot;&apos;</a>", "x&yAB<z>\"'"},
      // A CDATA section is a run of its own.
      {"<a>x<![CDATA[y]]>z</a>", "z"},
      {"<a>x<![CDATA[<q>&amp;\r\nl2]]></a>", "<q>&amp;\nl2"},
      {"<a>x<![CDATA[]]></a>", ""},
      {"<a><![CDATA[p]]><![CDATA[q]]></a>", "q"},
      {"<a>x<!--c-->y</a>", "y"},
      {"<a>x<?pi data?>y</a>", "y"},
      {"<a>line\r\nnext</a>", "line\nnext"},
      {"\xEF\xBB\xBF<a>bom</a>", "bom"},
      {"<?xml version=\"1.0\" encoding=\"utf-8\"?><!DOCTYPE a><a>t</a>", "t"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.doc);
    auto top = XMLToStruct(tc.doc);
    // The document in top owns the text compared below, so it has to stay alive through the
    // checks.
    ASSERT_TRUE(top) << zarq::base::ErrorText(top.error());
    ASSERT_EQ((*top)->top().Children().size(), 1u);
    EXPECT_EQ(std::string_view((*top)->top().Children()[0]->Text), tc.text);
  }
  // Long text read in small pieces stays one text.
  std::string long_text(200000, 'x');
  // One different letter in the middle: in a text of equal letters, pieces put together in the
  // wrong order would go unnoticed.
  long_text[100000] = 'y';
  Trickle body("<a>" + long_text + "</a>", 7);
  auto top = XMLToStruct(body);
  ASSERT_TRUE(top);
  // Compared inside EXPECT_TRUE so that a failure does not print 200,000 characters.
  EXPECT_TRUE(std::string_view((*top)->top().Children()[0]->Text) == long_text);
  Trickle cdata("<a>x<![CDATA[" + long_text + "]]></a>", 7);
  top = XMLToStruct(cdata);
  ASSERT_TRUE(top);
  EXPECT_TRUE(std::string_view((*top)->top().Children()[0]->Text) == long_text);

  // Texts in many pieces (every entity reference starts one), around the
  // length where a text stops growing in place, beside the texts of
  // enclosing and following elements.
  auto pieces = [](size_t n, char c) {
    std::string doc, text;
    for (size_t i = 0; i < n; ++i) {
      // Each fiftieth character is an ampersand. For n = 2048 that makes 40 references, so the
      // text arrives in many pieces although it is only 2048 characters long.
      if (i % 50 == 49) {
        doc += "&amp;";
        text += '&';
      } else {
        doc += c;
        text += c;
      }
    }
    return std::pair{doc, text};
  };
  for (size_t n : {2047u, 2048u, 2049u, 5000u}) {
    SCOPED_TRACE(n);
    auto [doc, text] = pieces(n, 'k');
    // The root gets the runs "p" and "q" around its first child, so its own text is replaced while
    // the texts of other elements are being collected.
    std::string xml = "<r>p<a>" + doc + "</a>q";
    for (int i = 0; i < 40; ++i) xml += "<e>" + doc + "</e>";
    // In b the long run comes first and is replaced by "y"; in d it comes last and replaces "y". A
    // long text must neither survive its replacement nor mix with the short one.
    xml += "<b>" + doc + "<c/>y</b><d>y<c/>" + doc + "</d></r>";
    auto tree = XMLToStruct(xml);
    ASSERT_TRUE(tree) << zarq::base::ErrorText(tree.error());
    const XMLNode& r = *(*tree)->top().Children()[0];
    EXPECT_EQ(r.Text, "q");
    // One a, forty e, one b and one d make 43. Indexes 0 to 40 hold the full text, 41 is b and 42
    // is d.
    ASSERT_EQ(r.Children().size(), 43u);
    for (size_t i = 0; i < 41; ++i) EXPECT_TRUE(r.Children()[i]->Text == text) << i;
    EXPECT_EQ(r.Children()[41]->Text, "y");
    EXPECT_TRUE(r.Children()[42]->Text == text);
  }
}

TEST(XMLRead, NamespacesAndAttributes) {
  auto top = XMLToStruct(
      "<R xmlns=\"urn:d\" xmlns:p=\"urn:p\"><p:E a=\"1\" p:b=\"2\"/><F xmlns=\"\"/>"
      "<G xmlns:xsi=\"urn:xsi\" xsi:type=\"T\" p:other=\"o\"/><u:H/></R>");
  ASSERT_TRUE(top) << zarq::base::ErrorText(top.error());
  const XMLNode& r = *(*top)->top().Children()[0];
  EXPECT_EQ(r.Name, (XMLName{"urn:d", "R"}));
  EXPECT_EQ(r.NamespacePrefix("urn:p"), "p");
  // The default namespace is declared without a prefix, so there is none to return, although the
  // URI is declared on this very tag.
  EXPECT_EQ(r.NamespacePrefix("urn:d"), std::nullopt);
  // Declarations stay among the attributes: the default one has no namespace and the local name
  // "xmlns", the prefixed one has the namespace "xmlns" and its prefix as the local name.
  EXPECT_EQ(Attrs(r), (std::vector<XMLAttr>{{{"", "xmlns"}, "urn:d"}, {{"xmlns", "p"}, "urn:p"}}));
  const XMLNode& e = *r.Children()[0];
  EXPECT_EQ(e.Name, (XMLName{"urn:p", "E"}));
  // The prefix p is used on this element but declared on its parent, and only the element's own
  // tag is searched.
  EXPECT_EQ(e.NamespacePrefix("urn:p"), std::nullopt);
  // The attribute a has no namespace in spite of the default one in force, which applies to
  // elements only.
  EXPECT_EQ(Attrs(e), (std::vector<XMLAttr>{{{"", "a"}, "1"}, {{"urn:p", "b"}, "2"}}));
  EXPECT_EQ(e.FindElem(":a"), "1");
  // The prefix of a namespace declared on a parent is not known here.
  EXPECT_EQ(e.FindElem("p:b"), std::nullopt);
  // Without a declaration on the same tag, the namespace text takes the prefix's place, so the
  // name to ask for is the URI, a colon and the local name.
  EXPECT_EQ(e.FindElem("urn:p:b"), "2");
  // The declaration xmlns="" takes back the default namespace of the parent for this element.
  EXPECT_EQ(r.Children()[1]->Name, (XMLName{"", "F"}));
  const XMLNode& g = *r.Children()[2];
  // Here the declaration of xsi is on the same tag, so the prefixed form is found; p on the same
  // element comes from the root and is not.
  EXPECT_EQ(g.FindElem("xsi:type"), "T");
  EXPECT_EQ(g.FindElem("p:other"), std::nullopt);
  // An unbound prefix stays as the namespace text.
  EXPECT_EQ(r.Children()[3]->Name, (XMLName{"u", "H"}));
  // Children are found by local name alone: E matches although its namespace differs from that of
  // the root.
  EXPECT_EQ(r.ChildrenNamed("E").size(), 1u);
  EXPECT_EQ(r.FirstChild("F"), r.Children()[1]);
}

TEST(XMLRead, EmptyDocumentsAndStrictness) {
  for (const char* empty : {"", "  \n\t", "<?xml version=\"1.0\"?>", "<!-- only a comment -->"}) {
    auto top = XMLToStruct(empty);
    // No element at all is not an error. Callers see it as a top node without children and have to
    // check for that before they take the first one.
    ASSERT_TRUE(top) << empty;
    EXPECT_TRUE((*top)->top().Children().empty());
  }
  // The field error is a fragment to be found within the full error text, which also carries the
  // position. The UTF-16 documents are given with their lengths, 10 and 8 bytes, because a plain
  // literal would end at its first zero byte.
  struct Case {
    std::string name, doc, error;
  } cases[] = {
      {"unclosed", "<a><b></a>", "mismatched tag"},
      {"cut short", "<a><b>", "no element found"},
      {"two roots", "<a/><b/>", "junk after document element"},
      {"other encoding", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>",
       "encoding \"ISO-8859-1\" declared, but only UTF-8 is read"},
      {"invalid UTF-8", "<a>\xFF</a>", "not well-formed"},
      {"UTF-16", std::string("\xFF\xFE<\0a\0/\0>\0", 10), "UTF-16 document is refused"},
      {"UTF-16 without mark", std::string("<\0a\0/\0>\0", 8), "UTF-16 document is refused"},
      {"unknown entity", "<a>&nbsp;</a>", "undefined entity"},
      {"entity declarations",
       "<!DOCTYPE a [<!ENTITY x \"xxxxxxxxxx\"><!ENTITY y \"&x;&x;&x;&x;\">]><a>&y;</a>",
       "internal subset is refused"},
      {"external DTD", "<!DOCTYPE a SYSTEM \"http://example.com/a.dtd\"><a>&ext;</a>",
       "invalid character entity &ext;"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto top = XMLToStruct(tc.doc);
    ASSERT_FALSE(top);
    EXPECT_NE(zarq::base::ErrorText(top.error()).find(tc.error), std::string::npos)
        << zarq::base::ErrorText(top.error());
  }
}

TEST(XMLUnmarshal, FillsMembersByTheirTags) {
  // The document mixes what a fill has to cope with: a repeated text element, an unknown one, list
  // items with other elements between them, a wrapper that occurs twice and a member outside the
  // result wrapper.
  EverythingOutput out;
  std::string doc =
      "<Resp xmlns=\"urn:x\"><EverythingResult>"
      "<Name>first</Name><Name>last</Name><Unknown>ignored</Unknown><x-qvo-owner>from "
      "body</x-qvo-owner>"
      "<Item><Key>a</Key></Item><Words><member>w1</member></Words><Item><Key>b</Key><Size>2</"
      "Size></Item>"
      "<Words><member>w2</member><member>w3</member></Words>"
      "<Labels><entry><key>k</key><value>v</value></entry><entry><key>lonely</key></entry></Labels>"
      "</EverythingResult><Count>7</Count></Resp>";
  ASSERT_EQ(UnmarshalXML(out, doc, "EverythingResult"), nullptr);
  // A text member has room for one value, so a later element of the same name overwrites the
  // earlier one.
  EXPECT_EQ(out.Name, "last");
  EXPECT_FALSE(out.Count.has_value());  // outside the wrapper
  // The member's place is a header when it is sent, but an element with its name in the body fills
  // it all the same.
  EXPECT_EQ(out.Owner, "from body");
  ASSERT_NE(out.Items, nullptr);
  // The two Item elements are separated by a Words element and still end up in one list, in
  // document order.
  ASSERT_EQ(out.Items->size(), 2u);
  EXPECT_EQ((*out.Items)[0]->Key, "a");
  EXPECT_FALSE((*out.Items)[0]->Size.has_value());
  EXPECT_EQ((*out.Items)[1]->Size, 2);
  // A wrapper met twice adds its items after the first one's.
  EXPECT_EQ(*out.Words, (std::vector<std::optional<std::string>>{"w1", "w2", "w3"}));
  // An entry without a value keeps its key, with an absent value instead of an empty string.
  EXPECT_EQ(*out.Labels, (std::map<std::string, std::optional<std::string>>{
                             {"k", "v"}, {"lonely", std::nullopt}}));

  // Without the wrapper element the top element itself is read.
  EverythingOutput plain;
  ASSERT_EQ(UnmarshalXML(plain, "<R><Count>3</Count><Words/></R>", "EverythingResult"), nullptr);
  // A wrapper that is not found is no error; the members are then looked up directly under R.
  EXPECT_EQ(plain.Count, 3);
  EXPECT_EQ(plain.Words, nullptr);  // a wrapper without items leaves the list absent

  // A payload record is filled from the document's element itself.
  WrappedOutput wrapped;
  ASSERT_EQ(
      UnmarshalXML(wrapped,
                   "<Configuration><Mode>m</Mode><Rule><Key>r</Key></Rule></Configuration>", ""),
      nullptr);
  // No element is named after the member: the root Configuration as a whole becomes the record
  // Config.
  ASSERT_NE(wrapped.Config, nullptr);
  EXPECT_EQ(wrapped.Config->Mode, "m");
  EXPECT_EQ(wrapped.Config->Rules->size(), 1u);

  // An empty body fills nothing and succeeds, from memory and from a
  // reader; so does one of white space alone.
  for (const char* doc : {"", " \r\n"}) {
    SCOPED_TRACE(doc);
    EverythingOutput none;
    EXPECT_EQ(UnmarshalXML(none, doc, ""), nullptr);
    EXPECT_TRUE(zarqutil::DeepEqual(none, EverythingOutput()));
    BytesReader body(doc);
    EXPECT_EQ(UnmarshalXML(none, body, ""), nullptr);
    // The record is used for both reads, so this also shows that the second one left nothing
    // behind.
    EXPECT_TRUE(zarqutil::DeepEqual(none, EverythingOutput()));
  }
}

TEST(XMLUnmarshal, BadValuesFailAfterWhatWasFilled) {
  // In each document Name stands before the bad value, so it has been filled by the time the error
  // ends the fill. An empty Count is an error too and is not taken as absent.
  struct Case {
    std::string doc, cause;
  } cases[] = {
      {"<R><Name>n</Name><Count>1.5</Count></R>",
       "strconv.ParseInt: parsing \"1.5\": invalid syntax"},
      {"<R><Name>n</Name><Count></Count></R>", "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"<R><Name>n</Name><When>yesterday</When></R>", "unable to parse time string"},
      {"<R><Name>n</Name><Item><Size>x</Size></Item></R>", "strconv.ParseInt"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.doc);
    EverythingOutput out;
    zarq::base::Error err = UnmarshalXML(out, tc.doc, "");
    ASSERT_NE(err, nullptr);
    EXPECT_NE(err->Error().find(tc.cause), std::string::npos) << err->Error();
    // What was filled before the error stays. A caller that gets an error must not take the record
    // for an untouched one.
    EXPECT_EQ(out.Name, "n");
  }
  // A map value that fails is reported, with its key.
  EverythingInput in;
  // The size is two levels below the map, and its parse error has to come up through the value and
  // the entry to the caller.
  zarq::base::Error err =
      UnmarshalXML(in, "<E><Pair><K>a</K><V><Size>big</Size></V></Pair></E>", "");
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->Error().find("map value of key \"a\""), std::string::npos) << err->Error();
  // The syntax error of a document fills nothing.
  EverythingOutput broken;
  // The root is never closed, so reading fails before the fill starts and Name stays absent,
  // unlike after a bad value.
  EXPECT_NE(UnmarshalXML(broken, "<R><Name>n</Name>", ""), nullptr);
  EXPECT_FALSE(broken.Name.has_value());
}

TEST(XMLUnmarshalError, FirstElementOrRawBytes) {
  std::string code;
  auto decode = [&](const XMLNode& first) -> zarq::base::Error {
    if (first.Name.Local != "Error") return zarq::base::NewError("not an error document");
    // The text is a view into a tree that UnmarshalXMLError owns, so it is copied into a string
    // before the callback returns.
    if (const XMLNode* c = first.FirstChild("Code")) code = c->Text;
    return nullptr;
  };
  // Reading stops at the end of the first element. What follows is not well-formed, and a read of
  // the whole document would fail on it.
  BytesReader ok("<Error><Code>NoSuchKey</Code></Error>trailing junk <never read");
  EXPECT_EQ(UnmarshalXMLError(decode, ok), nullptr);
  EXPECT_EQ(code, "NoSuchKey");

  bool called = false;
  BytesReader empty("");
  // The comma sets the flag and returns a null error, so a call would show in the flag and not in
  // the result.
  EXPECT_EQ(UnmarshalXMLError([&](const XMLNode&) { return called = true, nullptr; }, empty),
            nullptr);
  EXPECT_FALSE(called);

  // Three ways to fail with one outcome: a document cut short, a body without markup, and a
  // well-formed element that decode turns down.
  for (std::string body :
       {std::string("<html>oops"), std::string("not xml at all"), std::string("<Other/>")}) {
    BytesReader r(body);
    auto err = zarq::base::As<zarqerr::UnmarshalError>(UnmarshalXMLError(decode, r));
    ASSERT_NE(err, nullptr) << body;
    EXPECT_EQ(err->Code(), "UnmarshalError");
    EXPECT_EQ(err->Message(), "failed to unmarshal error message");
    // The raw body is kept in full, so a caller can still show an answer that was no XML.
    EXPECT_EQ(err->Bytes(), body);
    // The failure itself stays reachable as the cause, behind the fixed code and message.
    EXPECT_NE(err->OrigErr(), nullptr);
  }
}

TEST(XMLStartElementText, GoRecordForm) {
  // The space between namespace and local name is there even when the namespace is empty, hence "{
  // Error}".
  EXPECT_EQ(StartElementText({"", "Error"}, {}), "{{ Error} []}");
  std::vector<XMLAttr> attrs{{{"", "a"}, "1"}, {{"xmlns", "p"}, "u"}};
  EXPECT_EQ(StartElementText({"urn:x", "E"}, attrs), "{{urn:x E} [{{ a} 1} {{xmlns p} u}]}");
}

TEST(XMLRead, NestingIsBounded) {
  auto nested = [](size_t depth) {
    std::string doc;
    for (size_t i = 0; i < depth; ++i) doc += "<a>";
    for (size_t i = 0; i < depth; ++i) doc += "</a>";
    return doc;
  };
  // Exactly the limit, which must still be read; the loop further down starts at one more.
  const std::string deepest = nested(TreeReader::kMaxDepth);
  auto top = XMLToStruct(deepest);
  ASSERT_TRUE(top);
  const XMLNode* n = &(*top)->top();
  // The walk starts at the unnamed top, which is not counted, so the result is the number of
  // elements open at once.
  size_t depth = 0;
  while (!n->Children().empty()) n = n->Children()[0], ++depth;
  EXPECT_EQ(depth, TreeReader::kMaxDepth);
  EverythingOutput out;
  EXPECT_EQ(UnmarshalXML(out, deepest, ""), nullptr);

  // Both documents fail at the same place, since reading stops at the first tag beyond the limit.
  // Each "<a>" takes 3 characters, so the 10,001st starts at column 30000, counted from 0.
  for (size_t too_deep : {TreeReader::kMaxDepth + 1, size_t{1000000}}) {
    const std::string doc = nested(too_deep);
    auto read = XMLToStruct(doc);
    ASSERT_FALSE(read);
    EXPECT_EQ(zarq::base::ErrorText(read.error()),
              "XML syntax error on line 1, column 30000: exceeded max depth");
    Trickle body(doc, 4096);
    // Only the failure is checked when the document comes in pieces; its text is compared for the
    // read from memory above.
    EXPECT_NE(UnmarshalXML(out, body, ""), nullptr);
  }
}

TEST(XMLUnmarshal, ObjectListing) {
  testdata::ListObjectsOutput out;
  ASSERT_EQ(UnmarshalXML(out,
                         "<ListBucketResult xmlns=\"urn:k\"><Name>b</Name><KeyCount>2</KeyCount>"
                         "<IsTruncated>false</IsTruncated><Contents><Key>a</Key><Size>1</Size>"
                         "<LastModified>2024-03-05T15:04:05.000Z</LastModified><Owner><ID>o</ID>"
                         "</Owner></Contents><Contents><Key>b</Key><ETag>&quot;e&quot;</ETag>"
                         "</Contents></ListBucketResult>",
                         ""),
            nullptr);
  EXPECT_EQ(out.Name, "b");
  EXPECT_EQ(out.KeyCount, 2);
  EXPECT_EQ(out.IsTruncated, false);
  ASSERT_EQ(out.Contents->size(), 2u);
  // The text ends in ".000Z" and is taken as UTC, which gives this count of milliseconds.
  EXPECT_EQ((*out.Contents)[0]->LastModified->UnixMilliseconds(), 1709651045000);
  EXPECT_EQ((*out.Contents)[0]->Owner->ID, "o");
  // The quotes are part of the value: the references are decoded, and the result is not stripped.
  EXPECT_EQ((*out.Contents)[1]->ETag, "\"e\"");
}

// Items of one listing with other children, or the same in another order,
// each read from their own (the first one without any).
TEST(XMLUnmarshal, ItemsWithOtherChildren) {
  testdata::ListObjectsOutput out;
  ASSERT_EQ(UnmarshalXML(out,
                         "<R><Contents/><Contents><Key>a</Key><Size>1</Size></Contents>"
                         "<Contents><Size>2</Size><Key>b</Key></Contents>"
                         "<Contents><Key>c</Key><Size>3</Size></Contents>"
                         "<Contents><Key>d</Key><Key>e</Key></Contents></R>",
                         ""),
            nullptr);
  // The empty Contents element counts as an item, so there are five and not four.
  ASSERT_EQ(out.Contents->size(), 5u);
  std::vector<std::pair<std::optional<std::string>, std::optional<int64_t>>> got;
  for (const auto& o : *out.Contents) got.emplace_back(o->Key, o->Size);
  // The first item has neither value. In the last one the second Key replaces the first and Size
  // stays absent; it must not take over the 3 of the item before it.
  EXPECT_EQ(got,
            (decltype(got){
                {std::nullopt, std::nullopt}, {"a", 1}, {"b", 2}, {"c", 3}, {"e", std::nullopt}}));
}

// A listing larger than what is parsed in one piece, read from a reader in
// pieces of odd sizes: every item in order, none lost at the pieces' bounds.
TEST(XMLUnmarshal, LongListingFromAReader) {
  std::string doc = "<ListBucketResult><Name>b</Name>";
  constexpr int kItems = 30000;
  for (int i = 0; i < kItems; ++i) {
    // Each key holds an entity reference, so its text arrives in several pieces, and some of these
    // fall on the bounds between reads.
    doc += "<Contents><Key>apps/app-" + std::to_string(i) + "/ContainerFiles &amp; logs.zip</Key>" +
           "<Size>" + std::to_string(i) + "</Size></Contents>";
  }
  doc += "<KeyCount>30000</KeyCount></ListBucketResult>";
  // Makes sure that the document is still larger than 2 MiB if its items change, because a small
  // one would be read whole and leave the parsing in pieces untested.
  ASSERT_GT(doc.size(), 2u << 20);
  testdata::ListObjectsOutput out;
  Trickle body(doc, 65521);
  ASSERT_EQ(UnmarshalXML(out, body, ""), nullptr);
  EXPECT_EQ(out.Name, "b");
  EXPECT_EQ(out.KeyCount, kItems);
  ASSERT_EQ(out.Contents->size(), static_cast<size_t>(kItems));
  // A sample of 31 items, from 0 to 29910, instead of all; the size check above has already shown
  // that none is missing.
  for (int i = 0; i < kItems; i += 997) {
    EXPECT_EQ((*out.Contents)[i]->Key,
              "apps/app-" + std::to_string(i) + "/ContainerFiles & logs.zip");
    EXPECT_EQ((*out.Contents)[i]->Size, i);
  }
  // A syntax error, in a document parsed whole or in pieces, is placed as
  // when the bytes are read from memory.
  for (const std::string& bad : {doc.substr(0, 5000) + "\n<a></b>", doc + "\n\n  <junk/>"}) {
    auto tree = XMLToStruct(bad);
    ASSERT_FALSE(tree);
    EXPECT_NE(zarq::base::ErrorText(tree.error()).find("XML syntax error on line"),
              std::string::npos);
    testdata::ListObjectsOutput partial;
    Trickle bad_body(bad, 65521);
    // The texts are compared as a whole, so the line and column have to agree too, even though the
    // pieces are parsed one after another.
    EXPECT_EQ(zarq::base::ErrorText(UnmarshalXML(partial, bad_body, "")),
              zarq::base::ErrorText(tree.error()));
  }
}

// Documents of the kind services send are read by the scanner, into the
// tree expat reads of them.
TEST(XMLScan, ServiceDocumentsAreScannedIntoExpatsTree) {
  // Exactly as many elements as allowed, with a text at the bottom, so the scanner has to accept
  // the same depth as expat.
  const std::string deep = [] {
    std::string doc;
    for (size_t i = 0; i < TreeReader::kMaxDepth; ++i) doc += "<d>";
    doc += "bottom";
    for (size_t i = 0; i < TreeReader::kMaxDepth; ++i) doc += "</d>";
    return doc;
  }();
  // A run of 70,000 characters, a reference and nine more characters: the text has to continue
  // after the reference as a single one, although it is already long.
  const std::string long_text =
      "<a>" + std::string(70000, 'x') + "&amp;" + std::string(9, 'y') + "</a>";
  // The expected values are written out beside the comparison with expat, so a mistake both
  // readers shared would still show. White space in attribute values is one such place: a raw tab
  // or line feed becomes a space, while &#9; and &#10; keep the characters themselves.
  struct Case {
    std::string name, doc;
    // The root's text, and a child's text or an attribute value (by index,
    // the attributes after the children), when given.
    std::string text;
    std::vector<std::string> more;
  } cases[] = {
      {"listing",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult "
       "xmlns=\"http://kvarn.zarqapis.test/doc/2006-03-01/\"><Name>r</Name><Contents><Key>a&amp;b."
       "txt</Key><ETag>&quot;9b2c&quot;</ETag><Size>42</Size></Contents></ListBucketResult>",
       "",
       {"r", "", "http://kvarn.zarqapis.test/doc/2006-03-01/"}},
      {"empty root", "<a/>", "", {}},
      {"spaces in tags", "<a  b = 'x' ></a\t>", "", {"x"}},
      {"declarations", "<?xml version='1.0'?><a>t</a>", "t", {}},
      {"declaration with spaces", "<?xml\tversion = \"1.0\"\nencoding = 'utf-8' ?>\n<a/>", "", {}},
      {"encoding in upper case", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a/>", "", {}},
      {"white space around the root", " \n\t<a>x</a>\n \t\n", "x", {}},
      {"the last run is the text", "<a>x<b>in</b>y<c/></a>", "y", {"in", ""}},
      {"indented", "<a>\n  <b>1</b>\n  <b>2</b>\n</a>\n", "\n", {"1", "2"}},
      {"predefined entities",
       "<a b=\"&lt;&gt;&amp;&quot;&apos;\">&lt;&gt;&amp;&quot;&apos;</a>",
       "<>&\"'",
       {"<>&\"'"}},
      {"character references",
       "<a>&#65;&#x42;&#x63;&#0000065;&#x00041;&#9;&#xA;&#13;&#x10FFFF;&#xFFFD;&#233;&#x20AC;</a>",
       "ABcAA\t\n\r\xF4\x8F\xBF\xBF\xEF\xBF\xBD\xC3\xA9\xE2\x82\xAC",
       {}},
      {"attribute white space",
       "<a v=\"x\ty\nz  w\" r=\"&#9;&#10;&#13;&#32;\" q='\"' s=\"'>\"/>",
       "",
       {"x y z  w", "\t\n\r ", "\"", "'>"}},
      {"namespaces",
       "<R xmlns=\"urn:d\" xmlns:p=\"urn:p\"><p:E a=\"1\" p:b=\"2\" xml:lang=\"en\"/>"
       "<F xmlns=\"\"><G/></F><u:H/><I xmlns:p=\"urn:q\"><p:J/></I><p:K/></R>",
       "",
       {}},
      {"names", "<_a.b-c9 :x=\"1\" y:=\"2\" a:b:c=\"3\"><:z/><z:/><A1:B2/></_a.b-c9>", "", {}},
      {"UTF-8",
       "<a k=\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\">\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"
       "\xEF\xBF\xBD\xEE\x80\x80\xE0\xA0\x80\xF0\x90\x80\x80</a>",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\xEE\x80\x80\xE0\xA0\x80\xF0\x90\x80\x80",
       {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"}},
      {"DEL and C1 characters", "<a>\x7F\xC2\x80\xC2\x9F</a>", "\x7F\xC2\x80\xC2\x9F", {}},
      {"brackets and greater-than", "<a>]] ] ]>> ]]</a>", "]] ] ]>> ]]", {}},
      {"a text beyond a block of the arena", long_text, std::string(70000, 'x') + "&yyyyyyyyy", {}},
      {"as deep as allowed", deep, "", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Taken before each read, because the counter goes on across documents and tests; only the
    // difference means anything.
    const uint64_t scanned = ScannedDocuments();
    auto read = XMLToStruct(tc.doc);
    ASSERT_TRUE(read) << zarq::base::ErrorText(read.error());
    // One more shows that the scanner itself read the document. Without this check a silent fall
    // back to expat would pass the test, since the tree would be the same.
    EXPECT_EQ(ScannedDocuments(), scanned + 1);
    auto expat = ReadWithExpat(tc.doc);
    ASSERT_TRUE(expat) << zarq::base::ErrorText(expat.error());
    // An empty result means equal trees; otherwise the text says where they differ and appears in
    // the failure message.
    EXPECT_EQ(TreeDifference((*expat)->top(), (*read)->top()), "");
    ASSERT_EQ((*read)->top().Children().size(), 1u);
    const XMLNode& root = *(*read)->top().Children()[0];
    EXPECT_TRUE(root.Text == tc.text) << root.Text.size();
    for (size_t i = 0; i < tc.more.size(); ++i) {
      const size_t kids = root.Children().size();
      // In the listing the root has two children, so indexes 0 and 1 are the texts of Name and
      // Contents, and index 2 becomes Attr()[0], the value of xmlns.
      const std::string_view got =
          i < kids ? root.Children()[i]->Text : root.Attr()[i - kids].Value;
      EXPECT_EQ(got, tc.more[i]) << i;
    }
  }
}

// Everything else is read by expat as before: the same tree, or the same
// error text and place, whether the scanner gave up at once or late.
TEST(XMLScan, OtherDocumentsAreExpatsToRead) {
  const std::string too_deep = [] {
    std::string doc;
    // The condition is <= and not <, which gives one element more than the limit.
    for (size_t i = 0; i <= TreeReader::kMaxDepth; ++i) doc += "<d>";
    for (size_t i = 0; i <= TreeReader::kMaxDepth; ++i) doc += "</d>";
    return doc;
  }();
  // Columns in the errors count from 0. In "mismatched late" the part up to </a> is 6 + 5000 + 4 =
  // 5010 characters and <b> takes 3, so </c> starts at 5013 and its name at 5015, the column
  // expected.
  struct Case {
    std::string name, doc;
    std::string error;  // "" for a document expat reads
  } cases[] = {
      {"comment", "<a>x<!-- c -->y</a>", ""},
      {"processing instruction", "<a><?pi x?></a>", ""},
      {"CDATA", "<a><![CDATA[<x>]]></a>", ""},
      {"document type", "<!DOCTYPE a><a/>", ""},
      {"byte order mark", "\xEF\xBB\xBF<a/>", ""},
      {"carriage return", "<a>x\r\ny</a>", ""},
      {"carriage return in a value", "<a v=\"x\ry\"/>", ""},
      {"carriage return outside", "<a/>\r\n", ""},
      {"non-ASCII name", "<\xC3\xA9l\xC3\xA9ment/>", ""},
      {"standalone", "<?xml version=\"1.0\" standalone=\"yes\"?><a/>", ""},
      {"version 1.1", "<?xml version=\"1.1\"?><a/>", ""},
      {"long character reference", "<a>&#x0000041;</a>", ""},
      {"empty", "", ""},
      {"white space only", " \n", ""},
      {"declaration only", "<?xml version=\"1.0\"?>", ""},
      {"mismatched tag", "<a>\n <b></a>", "XML syntax error on line 2, column 6: mismatched tag"},
      {"mismatched late", "<r><a>" + std::string(5000, 'x') + "</a><b></c></r>",
       "XML syntax error on line 1, column 5015: mismatched tag"},
      {"cut short", "<a><b>", "XML syntax error on line 1, column 6: no element found"},
      {"cut in a tag", "<a><b", "XML syntax error on line 1, column 3: unclosed token"},
      {"two roots", "<a/><b/>",
       "XML syntax error on line 1, column 4: junk after document element"},
      {"text after the root", "<a/>x",
       "XML syntax error on line 1, column 4: junk after document element"},
      {"text before the root", "x<a/>", "XML syntax error on line 1, column 1: not well-formed"},
      {"duplicate attribute", "<a x=\"1\" x=\"2\"/>",
       "XML syntax error on line 1, column 9: duplicate attribute"},
      {"attributes without a space", "<a x=\"1\"y=\"2\"/>", "not well-formed"},
      {"unquoted value", "<a x=1/>", "not well-formed"},
      {"less-than in a value", "<a x=\"<\"/>", "not well-formed"},
      {"unknown entity", "<a>&nbsp;</a>", "undefined entity"},
      {"entity without semicolon", "<a>&amp</a>", "not well-formed"},
      {"null character reference", "<a>&#0;</a>", "reference to invalid character number"},
      {"surrogate reference", "<a>&#xD800;</a>", "reference to invalid character number"},
      {"reference beyond Unicode", "<a>&#x110000;</a>", "reference to invalid character number"},
      {"upper-case x", "<a>&#X41;</a>", "not well-formed"},
      {"empty reference", "<a>&#;</a>", "not well-formed"},
      {"CDATA end in text", "<a>x]]>y</a>", "not well-formed"},
      {"control character", "<a>\x01</a>", "not well-formed"},
      {"invalid UTF-8", "<a>\xFF</a>", "not well-formed"},
      {"overlong UTF-8", "<a>\xC0\xAF</a>", "not well-formed"},
      {"UTF-8 surrogate", "<a>\xED\xA0\x80</a>", "not well-formed"},
      {"U+FFFE", "<a>\xEF\xBF\xBE</a>", "not well-formed"},
      {"cut UTF-8", "<a>\xE2\x82</a>", "not well-formed"},
      {"null byte", std::string("<a>\0</a>", 8), "not well-formed"},
      {"UTF-16", std::string("<\0a\0/\0>\0", 8), "UTF-16 document is refused"},
      {"declaration not at the start", " <?xml version=\"1.0\"?><a/>",
       "XML or text declaration not at start of entity"},
      {"other encoding", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>",
       "encoding \"ISO-8859-1\" declared, but only UTF-8 is read"},
      {"too deep", too_deep, "XML syntax error on line 1, column 30000: exceeded max depth"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const uint64_t scanned = ScannedDocuments();
    auto read = XMLToStruct(tc.doc);
    // The counter must not move, even for documents that are read with success: those went to
    // expat. If the scanner learns to read one of these forms, its case belongs in the test above.
    EXPECT_EQ(ScannedDocuments(), scanned);
    auto expat = ReadWithExpat(tc.doc);
    ASSERT_EQ(read.has_value(), expat.has_value());
    if (expat) {
      // A case that names an error but is read without one fails here.
      EXPECT_EQ(tc.error, "");
      EXPECT_EQ(TreeDifference((*expat)->top(), (*read)->top()), "");
    } else {
      EXPECT_EQ(zarq::base::ErrorText(read.error()), zarq::base::ErrorText(expat.error()));
      EXPECT_NE(zarq::base::ErrorText(read.error()).find(tc.error), std::string::npos)
          << zarq::base::ErrorText(read.error());
      // The search above finds an empty string in any text, so a case marked as readable that
      // fails would pass it; this line catches that.
      EXPECT_NE(tc.error, "");
    }
    // The same from a reader (read whole, then scanned or parsed).
    BytesReader body(tc.doc);
    // Only the outcome and the error text are compared for the reader; the tree was compared for
    // the read from memory.
    auto from_body = XMLToStruct(body);
    ASSERT_EQ(from_body.has_value(), expat.has_value());
    if (!expat) {
      EXPECT_EQ(zarq::base::ErrorText(from_body.error()), zarq::base::ErrorText(expat.error()));
    }
  }
}

// A body read from a reader goes to the scanner when it is read whole: a
// listing through UnmarshalXML, in pieces of any size; an error body, read
// only to the end of its first element, and a body beyond 1 MiB are parsed
// by expat as they arrive.
TEST(XMLScan, BodiesReadWholeAreScanned) {
  const std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult xmlns=\"urn:k\"><Name>b</Name>"
      "<Contents><Key>a &amp; b</Key><Size>1</Size><ETag>&quot;e&quot;</ETag></Contents>"
      "<Contents><Key>\xC3\xA9</Key><Size>2</Size></Contents></ListBucketResult>";
  // Three bytes per call, and a step larger than the whole document. Both must lead to one scan of
  // the collected body.
  for (size_t step : {size_t{3}, size_t{64 * 1024}}) {
    SCOPED_TRACE(step);
    const uint64_t scanned = ScannedDocuments();
    testdata::ListObjectsOutput out;
    Trickle body(doc, step);
    ASSERT_EQ(UnmarshalXML(out, body, ""), nullptr);
    // The counter goes up by one for the whole body, however many reads it took to collect it.
    EXPECT_EQ(ScannedDocuments(), scanned + 1);
    ASSERT_NE(out.Contents, nullptr);
    ASSERT_EQ(out.Contents->size(), 2u);
    EXPECT_EQ((*out.Contents)[0]->Key, "a & b");
    EXPECT_EQ((*out.Contents)[0]->ETag, "\"e\"");
    EXPECT_EQ((*out.Contents)[1]->Key, "\xC3\xA9");
    EXPECT_EQ((*out.Contents)[1]->Size, 2);
  }
  // One starting value for both reads that follow; the check at the end covers the two together.
  const uint64_t scanned = ScannedDocuments();
  BytesReader error_body("<Error><Code>NoSuchKey</Code></Error>");
  // A default-made error is null, which is success, so only the way of reading is under test here.
  EXPECT_EQ(UnmarshalXMLError([](const XMLNode&) { return zarq::base::Error(); }, error_body),
            nullptr);
  std::string large = "<r>";
  while (large.size() <= (1u << 20)) large += "<e>0123456789abcdef0123456789abcdef</e>";
  large += "</r>";
  // The root is closed only after more than 1,048,576 bytes, so the limit is passed while the
  // document is still open and the reader cannot know its end.
  Trickle large_body(large, 65521);
  auto tree = XMLToStruct(large_body);
  ASSERT_TRUE(tree);
  // The large document gives a tree as usual; the unchanged counter is the only sign that expat
  // parsed it.
  EXPECT_EQ(ScannedDocuments(), scanned);
}

// A record of more members than one 64-bit mask covers; its last member is
// read from the element of the third ("M02") as well.
constexpr int kWide = 70;
struct WideNames {
  // Room for "M", two digits and the closing zero. Two digits are enough for up to 100 members.
  char text[kWide][4];
};
constexpr WideNames kWideNames = [] {
  // The empty braces set all characters to zero, so each name is already terminated at index 3.
  // For i = 65 the lines below write 'M', '6' and '5'.
  WideNames n{};
  for (int i = 0; i < kWide; ++i) {
    n.text[i][0] = 'M';
    n.text[i][1] = static_cast<char>('0' + i / 10);
    n.text[i][2] = static_cast<char>('0' + i % 10);
  }
  return n;
}();

// A record written by hand, so that its members can be an array and the tests can address them by
// number. The codec sees it only through the descriptor.
class Wide final : public shape::Record {
 public:
  static const shape::RecordDesc kDescriptor;
  std::optional<std::string> v[kWide];
  const shape::RecordDesc& Descriptor() const override { return kDescriptor; }
  std::string String() const override { return "Wide"; }
};

// One function for each index, because a member's slot is found through a plain function pointer
// that cannot carry the index. The record passed in has to be a Wide, as the cast does not check
// it.
template <size_t I>
void* WideSlot(shape::Record& r) {
  return &static_cast<Wide&>(r).v[I];
}

// Names the element of member 2. Only the last member gets this tag, which makes two members share
// one element name.
constexpr shape::Tag kWideSharedPairs[] = {{"locationName", "M02"}};
constexpr shape::Tag kWideMarkerPairs[] = {{"type", "structure"}};
constexpr auto kWideShared = shape::EncodeTags<kWideSharedPairs>();
constexpr auto kWideMarker = shape::EncodeTags<kWideMarkerPairs>();
template <size_t... I>
constexpr std::array<shape::Member, kWide> WideMembers(std::index_sequence<I...>) {
  // The length 3 leaves the closing zero out of the name. The condition holds for I = 69 alone, so
  // all other members have no tags and go by their own names.
  return {shape::Member::Make(std::string_view(kWideNames.text[I], 3), &shape::kStringType,
                              &WideSlot<I>,
                              I + 1 == kWide ? shape::Tags(kWideShared.data()) : shape::Tags())...};
}
// constinit makes the compiler refuse a table that is not built at compile time, so the descriptor
// never depends on the order in which static objects start.
constinit const std::array<shape::Member, kWide> kWideMembers =
    WideMembers(std::make_index_sequence<kWide>());
constinit const shape::RecordDesc Wide::kDescriptor{
    .name = "Wide",
    .tags = shape::Tags(kWideMarker.data()),
    .members = shape::MemberList::Of<kWideMembers>(),
    .make = &shape::MakeRecord<Wide>,
};

TEST(XMLUnmarshal, EveryMemberOfAWideRecordAndSharedNames) {
  // Twice the same document: the second fill meets the names it has seen.
  for (int round = 0; round < 2; ++round) {
    Wide w;
    // The elements come out of order and on both sides of the 64-bit bound: 63 is the last bit of
    // a first mask, 64 and 65 belong to a second one. X matches no member and is skipped.
    ASSERT_EQ(UnmarshalXML(w,
                           "<W><M65>a</M65><M02>b</M02><M64>c</M64><X>x</X><M00>d</M00>"
                           "<M64>e</M64><M63>f</M63></W>",
                           ""),
              nullptr);
    std::map<int, std::string> got;
    for (int i = 0; i < kWide; ++i) {
      // Only filled slots go into the map, so a member filled by mistake shows up as an extra
      // entry.
      if (w.v[i]) got[i] = *w.v[i];
    }
    // A repeated element of a text member: the last one counts.
    EXPECT_EQ(got, (std::map<int, std::string>{
                       {0, "d"}, {2, "b"}, {63, "f"}, {64, "e"}, {65, "a"}, {69, "b"}}));
  }
  // A record made by its descriptor is a fresh one each time.
  auto r = Wide::kDescriptor.make();
  ASSERT_EQ(UnmarshalXML(*r, "<W><M01>z</M01></W>", ""), nullptr);
  EXPECT_EQ(static_cast<Wide&>(*r).v[1], "z");
  // A second record from the same descriptor has no value in the slot just filled, so the two
  // share no state.
  EXPECT_FALSE(static_cast<Wide&>(*Wide::kDescriptor.make()).v[1].has_value());
}

}  // namespace
}  // namespace zarq::protocol::xml::xmlutil
