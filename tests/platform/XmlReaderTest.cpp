/*
 * Drives TStartTagReader through a helper that installs the OnStartElement handler, runs Parse and
 * records each start tag with its attributes in delivery order. Accepted inputs are compared with
 * tables of expected elements. Rejected inputs are compared with the exact error class and
 * message, including the byte offset. Outcome flattens either the elements or the error text into
 * one string, so two readings of the same bytes can be compared. The accept table is shared with
 * the past-the-end test, which reparses every prefix of each row from two buffers that differ only
 * in what follows the view.
 */
#include "platform/XmlReader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// The defaulted comparison checks the name and the attribute list element by element, so
// expectations must give attributes in document order and list duplicates as often as they occur.
struct TElement {
  std::string Name;
  std::vector<TXmlAttribute> Attributes;
  bool operator==(const TElement&) const = default;
};

// Googletest finds this through argument-dependent lookup to print elements in failure messages,
// and Outcome reuses it. Brackets around each value make empty values and trailing white space
// visible.
void PrintTo(const TElement& element, std::ostream* out) {
  *out << "<" << element.Name;
  for (const auto& a : element.Attributes) *out << " " << a.Name << "=[" << a.Value << "]";
  *out << ">";
}

// Every start tag the reader delivers, with its attributes by index.
std::vector<TElement> Read(std::string_view document) {
  std::vector<TElement> elements;
  TStartTagReader reader;
  // Each delivery is also checked: the sender is this reader, the namespace URI is always empty,
  // and the local name equals the qualified name even with a prefix such as "ns:a", so prefixes
  // are never split off.
  reader.OnStartElement = [&](TStartTagReader* sender, const std::string& uri, const std::string& localName,
                              const std::string& qName, const TXmlAttributes& attributes) {
    EXPECT_EQ(sender, &reader);
    EXPECT_EQ(uri, "");
    EXPECT_EQ(localName, qName);
    TElement element{localName, {}};
    // Copying by index keeps duplicates and order. A lookup by name would return only the first
    // "x" for "<a x='1' x='2'/>".
    for (int i = 0; i < attributes.Count(); ++i) element.Attributes.push_back({attributes.Name(i), attributes.Value(i)});
    elements.push_back(element);
  };
  // An EXmlReadError leaves Read without returning, so elements delivered before the error never
  // reach the caller.
  reader.Parse(document);
  return elements;
}

// The events, or the error message, of one reading.
std::string Outcome(std::string_view document) {
  std::ostringstream out;
  try {
    for (const auto& element : Read(document)) PrintTo(element, &out);
  } catch (const EXmlReadError& e) {
    // For a refused input the string therefore holds only "error: " and the message, because Read
    // threw before any element was printed.
    out << "error: " << e.what();
  }
  return out.str();
}

struct TAcceptCase {
  const char* Name;
  std::string Input;
  std::vector<TElement> Expected;
};

const std::vector<TAcceptCase>& AcceptCases() {
  // Static storage keeps the returned reference valid for both tests that use it. The rows cover
  // markup that must be skipped without events even when it holds tag-like text (comments, CDATA,
  // processing instructions, DOCTYPE with its internal subset). They also show values delivered
  // raw: references are not expanded and white space is not normalised.
  static const std::vector<TAcceptCase> cases = {
      {"empty document", "", {}},
      {"text only", "just text > & ]]>", {}},
      {"start and end tags", "<a><b></b></a >", {{"a", {}}, {"b", {}}}},
      {"empty-element tags", "<a/><b x='1' /><c\n/>", {{"a", {}}, {"b", {{"x", "1"}}}, {"c", {}}}},
      {"comment holding tags", "<r><!-- <a x='1'/> </r> ' \" --><s/></r>", {{"r", {}}, {"s", {}}}},
      {"comment ending in --->", "<!-- a ---><s/>", {{"s", {}}}},
      {"CDATA holding tags", "<r><![CDATA[<a x='1'/> ]] > ]]]><s/></r>", {{"r", {}}, {"s", {}}}},
      {"processing instructions", "<?xml version='1.0'?><?pi <a/> ' ?><r/><?end?>", {{"r", {}}}},
      {"DOCTYPE with external id", "<!DOCTYPE r SYSTEM \"a>b\" 'c>d'><r/>", {{"r", {}}}},
      {"DOCTYPE with internal subset",
       "<!DOCTYPE r [<!ENTITY e \"<a/>]>\"><!-- ]> ' --><?pi ]> ?><!ATTLIST r x CDATA 'y'>]><r/>",
       {{"r", {}}}},
      {"attributes in document order", "<a z='1' a='2' m='3'>", {{"a", {{"z", "1"}, {"a", "2"}, {"m", "3"}}}}},
      {"other quote inside value", R"(<a x="it's" y='say "hi"'/>)", {{"a", {{"x", "it's"}, {"y", "say \"hi\""}}}}},
      {"'>' inside value", "<a x='a>b' y=\"/>\"/><b/>", {{"a", {{"x", "a>b"}, {"y", "/>"}}}, {"b", {}}}},
      {"references kept raw", "<a x='&amp;&lt;&#60;&#x3C;&e;' y='&'/>", {{"a", {{"x", "&amp;&lt;&#60;&#x3C;&e;"}, {"y", "&"}}}}},
      {"white space kept raw in values", "<a x=' a\r\n\tb  '/>", {{"a", {{"x", " a\r\n\tb  "}}}}},
      {"white space around '='", "<a\r\n x \t=\n 'v'\ty\r=\r\"w\"\n>", {{"a", {{"x", "v"}, {"y", "w"}}}}},
      {"empty value", "<a x='' y=\"\"/>", {{"a", {{"x", ""}, {"y", ""}}}}},
      {"namespace prefix kept", "<ns:a xmlns:ns='urn:n' ns:x='1'/>", {{"ns:a", {{"xmlns:ns", "urn:n"}, {"ns:x", "1"}}}}},
      {"name characters", "<_a.b-c9 d.e-f_1='x'/>", {{"_a.b-c9", {{"d.e-f_1", "x"}}}}},
      {"UTF-8 names and values", "<\xC3\xA9l \xC3\xA5=\"\xE2\x82\xAC\"/>", {{"\xC3\xA9l", {{"\xC3\xA5", "\xE2\x82\xAC"}}}}},
      {"duplicate attribute delivered twice", "<a x='1' x='2'/>", {{"a", {{"x", "1"}, {"x", "2"}}}}},
      {"byte-order mark skipped", "\xEF\xBB\xBF<r/>", {{"r", {}}}},
      {"end tag with white space", "<a></a\n\t><b/>", {{"a", {}}, {"b", {}}}},
  };
  return cases;
}

TEST(XmlReader, AcceptTable) {
  for (const auto& row : AcceptCases()) {
    SCOPED_TRACE(row.Name);
    // Catching per row turns a refusal into one failure for that row, and the remaining rows still
    // run.
    try {
      EXPECT_EQ(Read(row.Input), row.Expected);
    } catch (const EXmlReadError& e) {
      ADD_FAILURE() << "refused: " << e.what();
    }
  }
}

TEST(XmlReader, AcceptRealisticDescriptor) {
  // Binary mode passes the file's bytes to the reader unchanged. The expected values show
  // references such as "&amp;" kept as written.
  std::ifstream file(VORN_SOURCE_DIR "/tests/platform/fixtures/xml/descriptor.xml", std::ios::binary);
  ASSERT_TRUE(file) << "fixture missing";
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::vector<TElement> expected = {
      {"vorn-launch-descriptor",
       {{"version", "1.1"},
        {"app", "Demo &amp; Co"},
        {"base", "https://example.test/demo"},
        {"destination", "${cacheDir}/demo"},
        {"optimistic", "true"},
        {"nonce", ""}}},
      {"file", {{"name", "lib\\app.jar"}, {"size", "10"}, {"sha1", "0123456789abcdef0123456789abcdef01234567"}}},
      {"file", {{"name", "jre.zip"}, {"size", "20"}, {"unpackJreIf", "linux64"}, {"chmod", "+x"}}},
      {"launch", {{"path", "${javaExe}"}}},
      {"arg", {{"value", "-Dgreeting=&quot;hi&quot; &#x3C;x&#62;"}}},
      {"arg", {{"value", "two\nlines\ttab"}}},
      {"x:extra", {{"xmlns:x", "urn:x"}, {"x:k", "v"}}},
      {"signature", {{"value", "12345"}}},
  };
  EXPECT_EQ(Read(text), expected);
}

TEST(XmlReader, AcceptLookupByName) {
  std::vector<std::string> seen;
  TStartTagReader reader;
  reader.OnStartElement = [&](TStartTagReader*, const std::string&, const std::string&, const std::string&,
                              const TXmlAttributes& attributes) {
    // Lookup by name returns the first of duplicate names ("first") and is case-sensitive ("X"
    // gives "upper"). A name that is present with an empty value and a name that is absent ("zz")
    // both give "", so the result cannot tell them apart.
    seen = {attributes.GetValue("x"), attributes.GetValue("y"), attributes.GetValue("X"), attributes.GetValue("zz")};
    // Indices outside 0 to Count()-1 throw Exception, whether they are one past the end or
    // negative.
    EXPECT_THROW(attributes.Name(attributes.Count()), Exception);
    EXPECT_THROW(attributes.Value(-1), Exception);
  };
  reader.Parse("<a y='' x='first' x='second' X='upper'/>");
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "", "upper", ""}));
}

struct TRejectCase {
  const char* Name;
  std::string Input;
  const char* Message;
};

// In "Unterminated" messages the offset points at the '<' that opened the construct: "<r><a x='1'"
// reports 3, the '<' of "a". In character errors it points at the offending byte: "<a x=1/>"
// reports 5, the '1'. The "s" suffix builds std::string literals, so inputs keep their embedded
// NUL bytes; a plain literal would stop at the NUL.
TEST(XmlReader, RejectTable) {
  const std::vector<TRejectCase> cases = {
      {"unterminated start tag", "<r><a x='1'", "Unterminated tag at byte offset 3"},
      {"unterminated tag after name", "<r><abc", "Unterminated tag at byte offset 3"},
      {"lone '<' at end", "<r/><", "Unterminated tag at byte offset 4"},
      {"unterminated end tag", "<r></r", "Unterminated end tag at byte offset 3"},
      {"end of input after '</'", "</", "Unterminated end tag at byte offset 0"},
      {"end of input after '='", "<a x=", "Unterminated tag at byte offset 0"},
      {"end of input after '/'", "<a /", "Unterminated tag at byte offset 0"},
      {"unterminated comment", "<r/><!-- <a/> -- >", "Unterminated comment at byte offset 4"},
      {"'<!-->' is no comment", "<!-->", "Unterminated comment at byte offset 0"},
      {"cut comment opener", "<!-", "Unterminated markup declaration at byte offset 0"},
      {"unterminated CDATA", "<![CDATA[ x ]]", "Unterminated CDATA section at byte offset 0"},
      {"cut CDATA opener", "<![CDA", "Unterminated markup declaration at byte offset 0"},
      {"unterminated PI", "<?pi x ?", "Unterminated processing instruction at byte offset 0"},
      {"unterminated XML declaration", "<?xml version='1.0'><r/>",
       "Unterminated processing instruction at byte offset 0"},
      {"PI without target", "<? x ?>", "Processing instruction target missing at byte offset 2"},
      {"'<?>'", "<?>", "Processing instruction target missing at byte offset 2"},
      {"unterminated DOCTYPE", "<!DOCTYPE r [ <!ENTITY e 'x'> ", "Unterminated DOCTYPE at byte offset 0"},
      {"DOCTYPE with '>' only in brackets", "<!DOCTYPE r [ > <r/>", "Unterminated DOCTYPE at byte offset 0"},
      {"DOCTYPE literal unterminated", "<!DOCTYPE r SYSTEM 'a> <r/>", "Unterminated literal in DOCTYPE at byte offset 19"},
      {"DOCTYPE comment unterminated", "<!DOCTYPE r [ <!-- ]> ", "Unterminated comment at byte offset 14"},
      {"DOCTYPE keyword at end", "<!DOCTYPE", "Unterminated DOCTYPE at byte offset 0"},
      {"DOCTYPE keyword run on", "<!DOCTYPEr>", "Unknown markup declaration at byte offset 0"},
      {"unknown declaration", "<!ELEMENT r ANY>", "Unknown markup declaration at byte offset 0"},
      {"unterminated value", "<a x='1>", "Unterminated attribute value at byte offset 5"},
      {"value cut by a later tag", "<a x='1><b/>", "'<' in attribute value at byte offset 8"},
      {"NUL in text", "<r>a\0b</r>"s, "NUL byte at byte offset 4"},
      {"NUL in tag name", "<r\0/>"s, "NUL byte at byte offset 2"},
      {"NUL as tag name", "<\0/>"s, "NUL byte at byte offset 1"},
      {"NUL in value", "<a x='\0'/>"s, "NUL byte at byte offset 6"},
      {"NUL between attributes", "<a x='1'\0/>"s, "NUL byte at byte offset 8"},
      {"NUL in comment", "<!--\0-->"s, "NUL byte at byte offset 4"},
      {"NUL in CDATA", "<![CDATA[\0]]>"s, "NUL byte at byte offset 9"},
      {"NUL in DOCTYPE", "<!DOCTYPE r [\0]>"s, "NUL byte at byte offset 13"},
      {"NUL after the last tag", "<r/>\0"s, "NUL byte at byte offset 4"},
      {"space before tag name", "< a>", "Tag name missing at byte offset 1"},
      {"'<>'", "<r/><>", "Tag name missing at byte offset 5"},
      {"'</>'", "</>", "Tag name missing at byte offset 2"},
      {"space before end tag name", "</ a>", "Tag name missing at byte offset 2"},
      {"digit starts tag name", "<1a/>", "Tag name missing at byte offset 1"},
      {"invalid character in tag name", "<a;b/>", "Invalid character in tag name at byte offset 2"},
      {"attribute right after name", "<a\"x\"/>", "Invalid character in tag name at byte offset 2"},
      {"attribute name missing", "<a ='1'/>", "Attribute name missing at byte offset 3"},
      {"attribute without '='", "<a x/>", "'=' expected after attribute name at byte offset 4"},
      {"attribute without '=' before value", "<a x 'y'/>", "'=' expected after attribute name at byte offset 5"},
      {"attribute without quotes", "<a x=1/>", "Quote expected at byte offset 5"},
      {"attributes without white space", "<a x='1'y='2'/>", "White space expected after attribute value at byte offset 8"},
      {"'/' not closing the tag", "<a / >", "'>' expected after '/' at byte offset 4"},
      {"end tag with attribute", "</a x='1'>", "'>' expected in end tag at byte offset 4"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.Name);
    try {
      Read(row.Input);
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      // The broader Exception is caught so that a refusal with the right text but the wrong class
      // still fails on the class name.
      EXPECT_EQ(ExceptionClassName(e), "EXmlReadError");
      EXPECT_EQ(std::string(e.what()), row.Message);
    }
  }
}

// Without a handler, Parse still scans the whole input and still raises read errors.
TEST(XmlReader, RejectWithoutHandler) {
  TStartTagReader reader;
  EXPECT_NO_THROW(reader.Parse("<a x='1'/>"));
  EXPECT_THROW(reader.Parse("<a x='1'"), EXmlReadError);
}

// A handler's exception leaves Parse unchanged and ends the reading. A count of 2 shows "c" was
// never delivered. The trailing "<broken" would raise an EXmlReadError, which this catch does not
// take, if reading went on.
TEST(XmlReader, HandlerErrorStopsReading) {
  int calls = 0;
  TStartTagReader reader;
  reader.OnStartElement = [&](TStartTagReader*, const std::string&, const std::string& name, const std::string&,
                              const TXmlAttributes&) {
    ++calls;
    if (name == "b") throw std::logic_error("stop at b");
  };
  try {
    reader.Parse("<a/><b/><c/> <broken");
    ADD_FAILURE() << "no error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "stop at b");
  }
  EXPECT_EQ(calls, 2);
}

// A reader that looked past the end of its view would see the bytes that
// follow here and could close a tag or a comment with them.
TEST(XmlReader, ReadNothingPastTheEnd) {
  // Every closing sequence the reader searches for appears here: '>', both quotes, "]]>", "-->",
  // "?>" and "/>".
  const std::string after = ">'\"]]>-->?>/>";
  for (const auto& row : AcceptCases()) {
    // Lengths run from 0 through the full size, so each row is read as the empty prefix, every
    // partial prefix and the complete input.
    for (size_t length = 0; length <= row.Input.size(); ++length) {
      SCOPED_TRACE(std::string(row.Name) + ", first " + std::to_string(length) + " bytes");
      // An exact-size heap block lets the address sanitizer catch a stray read too.
      auto exact = std::make_unique<char[]>(length ? length : 1);
      row.Input.copy(exact.get(), length);
      const std::string padded = row.Input.substr(0, length) + after;
      // Both views hold the same bytes at the same length and differ only beyond their end. Any
      // difference in events or error message would mean the reader used bytes outside its view.
      // Cut prefixes usually end in an error, so the messages are compared too.
      EXPECT_EQ(Outcome(std::string_view(exact.get(), length)), Outcome(std::string_view(padded).substr(0, length)));
    }
  }
}

}  // namespace
