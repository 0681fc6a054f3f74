#include "lib/XmlElement.h"

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "lib/Exception.h"
#include "tests/unit/lib/TempDir.h"

namespace
{

// The text in a heap block of exactly its size, so that AddressSanitizer sees any read past its NUL.
std::unique_ptr<char[]> ExactCopy(const std::string& strText)
{
    // The extra byte is for the terminator: "<a" takes 3 bytes.
    auto pCopy = std::make_unique<char[]>(strText.size() + 1);
    memcpy(pCopy.get(), strText.c_str(), strText.size() + 1);
    return pCopy;
}

// Returns a std::string so that EXPECT_EQ compares contents. The clString is new for each call, so
// the result holds this element alone.
std::string Written(const clXmlElement& Element)
{
    clString strOut;
    Element.WriteTo(strOut);
    return strOut.c_str();
}

// Builds sizeDepth elements inside one another, the outermost counting as one: 2 gives
// "<a><a></a></a>", and 0 gives an empty text.
std::string Nested(size_t sizeDepth)
{
    std::string strText;
    for (size_t i = 0; i < sizeDepth; ++i)
        strText += "<a>";
    for (size_t i = 0; i < sizeDepth; ++i)
        strText += "</a>";
    return strText;
}

TEST(XmlElementTest, ReadsAndWritesBackCompactly)
{
    // The written form is normalised, not a copy of the input. Attributes come out ordered by
    // name, with namespace declarations before them, and the last of two equal names wins.
    // Entities in values are decoded and encoded again, and one the parser doesn't know, such as
    // &nbsp;, disappears. Text loses its outer blanks but keeps inner ones, and all of it is
    // written ahead of the children, so " x <b/> y " becomes "x  y<b/>".
    const struct
    {
        const char* cpIn;
        const char* cpOut;
    } aCases[] = {
        {"<a/>", "<a/>"},
        {"<a></a>", "<a/>"},
        {"<a x=\"1\" b=\"2\"/>", "<a b=\"2\" x=\"1\"/>"},
        {"<a b=\"1\" b=\"2\"/>", "<a b=\"2\"/>"},
        {"<a>  hello  </a>", "<a>hello</a>"},
        {"<a>1 &amp; 2</a>", "<a>1 &amp; 2</a>"},
        {"<a v=\"1 &amp; 2\"/>", "<a v=\"1 &amp; 2\"/>"},
        {"<a v=\"&lt;&gt;&amp;&apos;&quot;\"/>", "<a v=\"&lt;&gt;&amp;&apos;&quot;\"/>"},
        {"<a v=\"x&nbsp;y\"/>", "<a v=\"xy\"/>"},
        {"<a\n\tv=\"1\" / >", "<a v=\"1\"/>"},
        {"<a> x <b/> y </a>", "<a>x  y<b/></a>"},
        {"<a><b k=\"1\"/><c>t</c><b/></a>", "<a><b k=\"1\"/><c>t</c><b/></a>"},
        {"<r k=\"v\" xmlns:z=\"urn:z\" xmlns=\"urn:d\" xmlns:b=\"urn:b\"/>",
         "<r xmlns=\"urn:d\" xmlns:b=\"urn:b\" xmlns:z=\"urn:z\" k=\"v\"/>"},
        {"<?xml version=\"1.0\"?>\n<!-- c --><a><!-- inner -->t</a>", "<a>t</a>"},
        {"<ns:a.b-c_d ns:x=\"1\"></ns:a.b-c_d>", "<ns:a.b-c_d ns:x=\"1\"/>"},
    };
    for (const auto& Case : aCases)
    {
        clXmlElement Element;
        Element.ParseString(Case.cpIn);
        EXPECT_EQ(Written(Element), Case.cpOut) << Case.cpIn;
    }
}

TEST(XmlElementTest, DecodedValuesRawTextCommentsAndNamespaces)
{
    clXmlElement Element;
    Element.ParseString("<?xml version=\"1.0\"?><!-- top --><r xmlns=\"urn:d\" xmlns:p=\"urn:p\" "
                        "v=\"1 &amp; 2\">1 &amp; 2<!-- in --></r>");
    EXPECT_STREQ(Element.GetName().c_str(), "r");
    // Attribute values are handed out decoded, while text keeps its entities as they were read. A
    // caller has to treat the two differently.
    EXPECT_STREQ(Element.GetAttribute("v").c_str(), "1 & 2");
    EXPECT_STREQ(Element.GetText().c_str(), "1 &amp; 2");
    // Comments ahead of the start tag belong to the element too. They are kept in reading order
    // together with their delimiters.
    ASSERT_EQ(Element.GetComments().size(), 2u);
    EXPECT_STREQ(Element.GetComments()[0].c_str(), "<!-- top -->");
    EXPECT_STREQ(Element.GetComments()[1].c_str(), "<!-- in -->");
    EXPECT_STREQ(Element.GetNamespace().c_str(), "urn:d");
    // The default namespace is held apart from the prefixed ones, so this map has just "p".
    // Neither declaration counts as an attribute, which leaves "v" as the single one.
    ASSERT_EQ(Element.GetNamespaces().size(), 1u);
    EXPECT_STREQ(Element.GetNamespaces().at("p").c_str(), "urn:p");
    EXPECT_EQ(Element.GetAttributes().size(), 1u);
}

TEST(XmlElementTest, EscapeByteCarriesTheNextByteLiterally)
{
    const struct
    {
        // A std::string, since the concatenation that builds the element below needs one operand
        // that is not a plain char pointer.
        std::string strValue;
        // The escape byte 0x1b is dropped and the byte after it is kept, so an escaped quote
        // doesn't end the value. Two escape bytes in a row give one.
        const char* cpDecoded;
    } aCases[] = {
        {"say \x1b\"hi\x1b\"", "say \"hi\""},
        {"\x1bx", "x"},
        {"\x1b&amp;", "&"}, // entities still apply after the escape
        {"\x1b\x1b", "\x1b"},
    };
    for (const auto& Case : aCases)
    {
        clXmlElement Element;
        Element.ParseString(("<a v=\"" + Case.strValue + "\"/>").c_str());
        EXPECT_STREQ(Element.GetAttribute("v").c_str(), Case.cpDecoded);
    }
    clXmlElement Element;
    Element.ParseString("<a v=\"say \x1b\"hi\x1b\"\"/>");
    // The writer uses &quot; and not the escape byte, so reading and writing back keeps the value
    // but changes its spelling.
    EXPECT_EQ(Written(Element), "<a v=\"say &quot;hi&quot;\"/>");
}

// What the writer writes the parser reads back as it was, in attribute and namespace values alike:
// no value can close its quotes early and add elements, and none can lose its closing quote to the
// escape byte.
TEST(XmlElementTest, WrittenValuesReadBackUnchanged)
{
    const std::string aValues[] = {
        "\"><injected/><x y=\"",       // closes its quotes and adds an element
        "&quot;&gt;&lt;injected/&gt;", // the same once decoded
        "a'b<c>&d",                    // every character with an entity
        "ends in escape \x1b",         // would swallow its closing quote
        "\x1b\"",                      // escape, then a quote
        "\x1b\x1b&amp;",               // escapes and an entity's text
        "gr\xc3\xbc\xc3\x9f",          // UTF-8 passes untouched
    };
    for (const std::string& strValue : aValues)
    {
        SCOPED_TRACE(strValue);
        clXmlElement Out("r");
        Out.SetNamespace(strValue.c_str());
        Out.SetNamespacePrefix("p", strValue.c_str());
        Out.SetAttribute("v", strValue.c_str());
        Out.AddChild(std::make_unique<clXmlElement>("c"));
        const std::string strWritten = Written(Out);

        clXmlElement In;
        const auto pText = ExactCopy(strWritten);
        const char* cpCursor = pText.get();
        ASSERT_TRUE(In.Parse(cpCursor)) << strWritten;
        EXPECT_EQ(*cpCursor, '\0') << strWritten;
        EXPECT_EQ(In.GetNamespace().c_str(), strValue);
        ASSERT_EQ(In.GetNamespaces().count("p"), 1u);
        EXPECT_EQ(In.GetNamespaces().at("p").c_str(), strValue);
        EXPECT_EQ(In.GetAttribute("v").c_str(), strValue);
        ASSERT_EQ(In.GetChildren().size(), 1u) << strWritten;
        EXPECT_STREQ(In.GetChildren()[0]->GetName().c_str(), "c");
        EXPECT_EQ(Written(In), strWritten);
    }
}

TEST(XmlElementTest, SyntaxErrors)
{
    // Shared by the eight cases whose text ends inside an attribute value, be it after the escape
    // byte or in the middle of an entity.
    const std::string strMissingClosing = "clXmlElement::GetAttr(): parse error, missing closing '\"'";
    const struct
    {
        std::string strIn;
        // The whole message is compared. For mismatched tags it names the innermost open element
        // first and the end tag found second: "<a><b></a></b>" gives "b != a".
        std::string strMessage;
    } aCases[] = {
        {"", "clXmlElement::Parse(): start tag not found"},
        {"no tag here", "clXmlElement::Parse(): start tag not found"},
        {"<?xml version=\"1.0\"?>", "clXmlElement::Parse(): start tag not found"},
        {"<?php x ?><a/>", "clXmlElement::Parse(): non-XML document type"},
        {"<a b =\"1\"/>", "clXmlElement::GetAttr(): parse error, missing '='"},
        {"<a b= \"1\"/>", "clXmlElement::GetAttr(): parse error, missing starting '\"'"},
        {"<a b='1'/>", "clXmlElement::GetAttr(): parse error, missing starting '\"'"},
        {"<a></b>", "clXmlElement::Parse(): non matching end tags: a != b"},
        {"<a><b></a></b>", "clXmlElement::Parse(): non matching end tags: b != a"},
        {"<a></a x>", "clXmlElement::Parse(): parse error"},
        {"<a></a", "clXmlElement::Parse(): parse error"},
        {"<!-- open <a/>", "clXmlElement::SkipComment(): parse error, comment doesn't end"},
        {"<a><!-- open</a>", "clXmlElement::SkipComment(): parse error, comment doesn't end"},
        {"<!--><a/>", "clXmlElement::SkipComment(): parse error, comment doesn't end"},
        // The end of the text ends a value wherever it comes.
        {"<a b=\"1/>", strMissingClosing},
        {"<a b=\"", strMissingClosing},
        {"<a b=\"x\x1b", strMissingClosing},
        {"<a b=\"x&", strMissingClosing},
        {"<a b=\"x&amp", strMissingClosing},
        {"<a b=\"x&unknown/>", strMissingClosing},
        {"<a b=\"x\x1b&", strMissingClosing},
        {"<a b=\"x\x1b&lt", strMissingClosing},
    };
    for (const auto& Case : aCases)
    {
        const auto pText = ExactCopy(Case.strIn);
        clXmlElement Element;
        // An exception of another class comes back as marker text and fails the comparison, so
        // this checks the class as well as the message.
        EXPECT_EQ(ThrownMessage<clXXml>([&] { Element.ParseString(pText.get()); }), Case.strMessage)
            << Case.strIn;
    }
}

TEST(XmlElementTest, IncompleteInputReturnsFalse)
{
    // Text that stops between tokens or inside a start tag is merely incomplete: Parse returns
    // false and doesn't throw. It differs from the cut-off cases in SyntaxErrors, where an open
    // attribute value or an unfinished end tag is an error.
    for (const char* cpIn :
         {"<a", "<a b=\"1\"", "<a/", "<a>", "<a>text", "<a><b>", "<a><b/>", "<a><b x=\"1\""})
    {
        const auto pText = ExactCopy(cpIn);
        const char* cpCursor = pText.get();
        clXmlElement Element;
        EXPECT_FALSE(Element.Parse(cpCursor)) << cpIn;
    }
}

TEST(XmlElementTest, ParseMovesTheCursorPastOneElement)
{
    // Parse moves the pointer it is given, so it needs a variable even for null. A null text is
    // reported just like a text without a tag.
    const char* cpNull = nullptr;
    clXmlElement Null;
    EXPECT_EQ(ThrownMessage<clXXml>([&] { Null.Parse(cpNull); }),
              "clXmlElement::Parse(): start tag not found");

    const char* cpCursor = "<a/> <b>x</b>tail";
    clXmlElement A, B;
    // Parse stops right behind the end of the element. The blank stays in front of the cursor and
    // the next call skips it, so elements standing in a row can be read one by one.
    EXPECT_TRUE(A.Parse(cpCursor));
    EXPECT_STREQ(cpCursor, " <b>x</b>tail");
    EXPECT_TRUE(B.Parse(cpCursor));
    EXPECT_STREQ(B.GetName().c_str(), "b");
    EXPECT_STREQ(cpCursor, "tail");
}

TEST(XmlElementTest, AnErrorKeepsWhatWasRead)
{
    clXmlElement Element;
    // The error comes from </d>, which doesn't match the open <c>. By then the name, the
    // attribute, <b/> and the text of <a> have been read and stay. The element <c> never
    // completed, so it isn't among the children.
    EXPECT_THROW(Element.ParseString("<a x=\"1\"><b/>text<c></d></c></a>"), clXXml);
    EXPECT_STREQ(Element.GetName().c_str(), "a");
    EXPECT_STREQ(Element.GetAttribute("x").c_str(), "1");
    EXPECT_STREQ(Element.GetText().c_str(), "text");
    ASSERT_EQ(Element.GetChildren().size(), 1u);
    EXPECT_STREQ(Element.GetChildren()[0]->GetName().c_str(), "b");
}

TEST(XmlElementTest, NestingIsLimited)
{
    clXmlElement Element;
    // A depth of exactly uMaxDepth is still accepted.
    Element.ParseString(Nested(clXmlElement::uMaxDepth).c_str());
    const clXmlElement* pDeepest = &Element;
    size_t sizeDepth = 1;
    // Every level has at most one child, so following the first child reaches the deepest element.
    // The count starts at 1 for the root.
    while (!pDeepest->GetChildren().empty())
    {
        pDeepest = pDeepest->GetChildren()[0].get();
        ++sizeDepth;
    }
    EXPECT_EQ(sizeDepth, clXmlElement::uMaxDepth);

    // Tries one level too many and then a depth far beyond the limit. The casts give both list
    // entries the same type, which the braced list needs. This sizeDepth hides the outer one.
    for (const size_t sizeDepth : {size_t(clXmlElement::uMaxDepth + 1), size_t(100000)})
    {
        const auto pText = ExactCopy(Nested(sizeDepth));
        EXPECT_EQ(ThrownMessage<clXXml>([&] { Element.ParseString(pText.get()); }),
                  "clXmlElement::Parse(): nesting too deep");
    }
    // Start tags that are never closed count as well.
    std::string strOpen;
    // Without end tags a shorter text of this kind would just be incomplete and return false. Here
    // the depth limit is reached first, so it throws.
    for (int i = 0; i < 100000; ++i)
        strOpen += "<a>";
    EXPECT_EQ(ThrownMessage<clXXml>([&] { Element.ParseString(strOpen.c_str()); }),
              "clXmlElement::Parse(): nesting too deep");
}

TEST(XmlElementTest, AttributeAndChildLookups)
{
    clXmlElement Root;
    Root.ParseString("<r><d name=\"x\"/><c/><d name=\"y\" k=\"1\"/><d k=\"2\"/></r>");
    // The expected pointers come from this list, by position: 0 is d with name x, 1 is c, 2 is d
    // with name y and k 1, 3 is d with k 2. They are owned by Root.
    const auto& vecChildren = Root.GetChildren();

    clXmlElement* pChild = nullptr;
    EXPECT_TRUE(Root.FindChild("d", pChild));
    EXPECT_EQ(pChild, vecChildren[0].get());
    EXPECT_TRUE(Root.FindChild("d", pChild, "name", "y"));
    EXPECT_EQ(pChild, vecChildren[2].get());
    // With an attribute name but no value, it is enough that the attribute exists. Child 0 is a
    // "d" without "k" and is passed over, so child 2 is the first match.
    EXPECT_TRUE(Root.FindChild("d", pChild, "k"));
    EXPECT_EQ(pChild, vecChildren[2].get());
    EXPECT_TRUE(Root.FindChild("d", pChild, "k", "2"));
    EXPECT_EQ(pChild, vecChildren[3].get());
    EXPECT_FALSE(Root.FindChild("d", pChild, "name", "z"));
    EXPECT_EQ(pChild, nullptr);
    // Set to a real child first, so that the null afterwards shows that a failed lookup resets the
    // pointer.
    pChild = vecChildren[0].get();
    EXPECT_FALSE(Root.FindChild("e", pChild));
    EXPECT_EQ(pChild, nullptr);

    const clXmlElement& ConstRoot = Root;
    const clXmlElement* pConstChild = nullptr;
    EXPECT_TRUE(ConstRoot.FindChild("c", pConstChild));
    EXPECT_EQ(pConstChild, vecChildren[1].get());

    const clString* pValue = nullptr;
    EXPECT_TRUE(vecChildren[0]->GetAttribute("name", pValue));
    EXPECT_STREQ(pValue->c_str(), "x");
    // This form reports a missing attribute by returning false and setting the pointer to null.
    // The form that takes just a name throws, as checked below.
    EXPECT_FALSE(vecChildren[0]->GetAttribute("k", pValue));
    EXPECT_EQ(pValue, nullptr);
    EXPECT_EQ(ThrownMessage<clXXml>([&] { Root.GetAttribute("name"); }),
              "clXmlElement::GetAttribute(\"name\"): not found");
}

TEST(XmlElementTest, BuiltTreesCopiesAndClear)
{
    clXmlElement Root("result");
    // Values are set as plain text, and the writer does the escaping. Passing entities here would
    // get their ampersands escaped again.
    Root.SetAttribute("text", "a \"b\" <c> & 'd'");
    Root.SetAttribute("code", clString("1"));
    // AddChild gives the child back, so it can still be filled once the parent has it.
    Root.AddChild(new clXmlElement("item"))->SetAttribute("id", "1");
    auto pText = std::make_unique<clXmlElement>("note");
    pText->SetText("plain");
    Root.AddChild(std::move(pText));
    const std::string strExpected =
        "<result code=\"1\" text=\"a &quot;b&quot; &lt;c&gt; &amp; &apos;d&apos;\">"
        "<item id=\"1\"/><note>plain</note></result>";
    EXPECT_EQ(Written(Root), strExpected);

    clString strDocument;
    // Puts the XML declaration in front of what WriteTo produces, with no line break between them.
    Root.WriteDocument(strDocument);
    EXPECT_EQ(std::string(strDocument.c_str()), "<?xml version=\"1.0\" encoding=\"utf-8\"?>" + strExpected);

    // A copy is deep: its index points at its own children.
    clXmlElement Copy(Root);
    clXmlElement* pItem = nullptr;
    ASSERT_TRUE(Copy.FindChild("item", pItem));
    EXPECT_EQ(pItem, Copy.GetChildren()[0].get());
    // Changes the copy alone. Root must still write its old text, with id 1.
    pItem->SetAttribute("id", "2");
    EXPECT_EQ(Written(Root), strExpected);

    clXmlElement Assigned;
    Assigned = Copy;
    // Assigning an element to itself must leave its children in place, which the lookup after it
    // checks.
    Assigned = Assigned;
    ASSERT_TRUE(Assigned.FindChild("item", pItem));
    EXPECT_STREQ(pItem->GetAttribute("id").c_str(), "2");
    // The source is owned by the element being overwritten, so its content has to be taken over
    // before the old children are destroyed. The former root name and the other child are gone
    // afterwards.
    Assigned = *Assigned.GetChildren()[1]; // from its own child
    EXPECT_EQ(Written(Assigned), "<note>plain</note>");

    clXmlElement WithNamespace;
    WithNamespace.ParseString("<a xmlns=\"urn:d\" xmlns:p=\"urn:p\" k=\"v\"><!-- c -->t<b/></a>");
    // Clear drops attributes, text, comments and children, but the name and both namespace
    // declarations remain.
    WithNamespace.Clear();
    EXPECT_EQ(Written(WithNamespace), "<a xmlns=\"urn:d\" xmlns:p=\"urn:p\"/>");
    EXPECT_TRUE(WithNamespace.GetComments().empty());
    EXPECT_FALSE(WithNamespace.FindChild("b", pItem));
}

class XmlElementFileTest : public ::testing::Test
{
protected:
    // GoogleTest creates a new fixture object for each test, so every test gets its own directory,
    // which is removed again when the fixture is destroyed.
    TempDir Dir;
};

TEST_F(XmlElementFileTest, ParseFileTurnsControlBytesIntoBlanks)
{
    const std::string strPath = Dir.WriteFile(
        "orvane.xml", std::string("<?xml version=\"1.0\"?>\r\n<a v=\"1\r\n2\x1b\"\x7f\">\n\t<b/>\n</a>\n"));
    clXmlElement Element;
    Element.ParseFile(strPath.c_str());
    EXPECT_STREQ(Element.GetAttribute("v").c_str(), "1  2\" ");
    EXPECT_EQ(Written(Element), "<a v=\"1  2&quot; \"><b/></a>");

    // A NUL inside the file is a blank too, not the end of the text.
    Element.ParseFile(Dir.WriteFile("controls.xml", std::string("<a>x\0y</a>", 10)).c_str());
    EXPECT_STREQ(Element.GetText().c_str(), "x y");
}

TEST_F(XmlElementFileTest, ParseFileErrors)
{
    // This file is never created, so opening it fails.
    const std::string strMissing = Dir.Path("missing.xml");
    const struct
    {
        // The files are written while the array is being filled, before the loop begins. An empty
        // file already fails when it is mapped. An unclosed one makes ParseFile throw, whereas a
        // direct Parse would return false. Syntax errors keep the prefix of Parse.
        std::string strPath;
        std::string strPrefix; // the message starts with this
    } aCases[] = {
        {strMissing, "clXmlElement::ParseFile(): clFileIO::Open(): CreateFile(\"" + strMissing + "\"): "},
        {Dir.WriteFile("empty.xml", ""), "clXmlElement::ParseFile(): clFileIO::Map(): CreateFileMapping(): "},
        {Dir.WriteFile("open.xml", "<a><b/>"), "clXmlElement::ParseFile(): stream terminated"},
        {Dir.WriteFile("bad.xml", "<a></b>"), "clXmlElement::Parse(): non matching end tags: a != b"},
    };
    for (const auto& Case : aCases)
    {
        clXmlElement Element;
        const std::string strMessage =
            ThrownMessage<clXXml>([&] { Element.ParseFile(Case.strPath.c_str()); });
        // Compares just the start, since the first two messages continue with a text from the
        // system. The full message is printed if the check fails.
        EXPECT_EQ(strMessage.substr(0, Case.strPrefix.size()), Case.strPrefix) << strMessage;
    }

    clXmlElement Element("kept");
    Element.SetAttribute("x", "1");
    EXPECT_EQ(ThrownMessage<clXXml>([&] { Element.ParseFile(nullptr); }),
              "clXmlElement::ParseFile(): cpFileName == NULL");
    // The refused call has already emptied the element: name and attribute are gone, and an
    // element without a name is written as "</>".
    EXPECT_EQ(Written(Element), "</>");
    EXPECT_EQ(ThrownMessage<clXXml>([&] { Element.ParseFile(""); }),
              "clXmlElement::ParseFile(): empty filename");
}

} // namespace
