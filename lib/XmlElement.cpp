#include "lib/XmlElement.h"

#include <string>

#include "lib/Exception.h"
#include "lib/FileIO.h"

namespace
{

// Compares ASCII ranges directly, so the locale has no influence and bytes of multi-byte UTF-8
// characters do not count.
bool IsAlnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsNameChar(char c)
{
    return IsAlnum(c) || c == '-' || c == '.' || c == ':' || c == '_';
}

// Reads the name at cpCursor (possibly empty) and moves the cursor to the first byte after it.
clString ReadName(const char*& cpCursor)
{
    // NUL is not a name character, so the loop also ends at the end of the text.
    const char* cpStart = cpCursor;
    while (IsNameChar(*cpCursor))
        ++cpCursor;
    return clString(cpStart, static_cast<size_t>(cpCursor - cpStart));
}

struct Entity
{
    const char* cpText;
    size_t sizeText;
    char cValue;
};

// Each size is the length without the NUL, so strncmp compares the whole entity including its ";".
// GetAttr uses the same size to step over it.
const Entity aEntities[] = {
    {"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&amp;", 5, '&'}, {"&apos;", 6, '\''}, {"&quot;", 6, '"'},
};

// Every quoted value, namespaces included: what is written here reads back unchanged.
void AppendEscaped(clString& strOut, const clString& strValue)
{
    // A clString, whose storage is wiped when released: values can be sealed plaintext.
    clString strEscaped;
    strEscaped.SetSizeI(strValue.Length() + 1);
    for (const char* cp = strValue.c_str(); *cp != '\0'; ++cp)
    {
        switch (*cp)
        {
        case '"':
            strEscaped += "&quot;";
            break;
        case '&':
            strEscaped += "&amp;";
            break;
        case '\'':
            strEscaped += "&apos;";
            break;
        case '<':
            strEscaped += "&lt;";
            break;
        case '>':
            strEscaped += "&gt;";
            break;
        case '\x1b':
            // The parser reads the escape byte as "take the next byte literally".
            strEscaped += "\x1b\x1b";
            break;
        default:
            strEscaped += *cp;
        }
    }
    strOut.Append(strEscaped);
}

} // namespace

clXmlElement::clXmlElement()
{
    strName.SetSizeI(32);
    strText.SetSizeI(32);
}

clXmlElement::clXmlElement(const char* cpName) : strName(cpName) {}

clXmlElement::clXmlElement(const clString& strName) : strName(strName) {}

// mapChildIndex is left out on purpose: its pointers lead to the children of Other. Each child is
// copied recursively, and AddChild builds a new index that points to the copies.
clXmlElement::clXmlElement(const clXmlElement& Other)
    : strName(Other.strName), strNamespace(Other.strNamespace), strText(Other.strText),
      vecComments(Other.vecComments), mapAttributes(Other.mapAttributes), mapNamespaces(Other.mapNamespaces)
{
    for (const auto& pChild : Other.vecChildren)
        AddChild(std::make_unique<clXmlElement>(*pChild));
}

clXmlElement& clXmlElement::operator=(const clXmlElement& Other)
{
    if (this != &Other)
    {
        // Copy first, so that assigning from one's own descendant sees it intact.
        clXmlElement Copy(Other);
        strName = Copy.strName;
        strNamespace = Copy.strNamespace;
        strText = Copy.strText;
        vecComments.swap(Copy.vecComments);
        mapAttributes.swap(Copy.mapAttributes);
        // Swapping moves the owning pointers, not the elements, so the pointers in the swapped
        // index stay valid. The former children end up in Copy and are destroyed with it when the
        // block ends.
        vecChildren.swap(Copy.vecChildren);
        mapChildIndex.swap(Copy.mapChildIndex);
        mapNamespaces.swap(Copy.mapNamespaces);
    }
    return *this;
}

clXmlElement::~clXmlElement() = default;

void clXmlElement::Clear()
{
    strText.Clear();
    vecComments.clear();
    mapAttributes.clear();
    // The index goes first, so that it never holds pointers to destroyed children.
    mapChildIndex.clear();
    vecChildren.clear();
}

// Does not empty the element first: text, comments and children read here add to those already
// present, and only the name is replaced. The root counts as depth 1.
bool clXmlElement::Parse(const char*& cpCursor)
{
    if (cpCursor == nullptr)
        throw clXXml("clXmlElement::Parse(): start tag not found");
    return ParseI(cpCursor, 1);
}

// Reads in three stages: up to the start tag, through the attributes, then the content up to the
// matching end tag. With the root at depth 1, elements at depth 256 are still read and one at 257
// throws. When false is returned, the element keeps what was read so far.
bool clXmlElement::ParseI(const char*& cpCursor, unsigned uDepth)
{
    const char*& cp = cpCursor;
    for (;;)
    {
        // Whatever stands before the first "<" is skipped. This also passes over the rest of an
        // XML declaration once its first five bytes are consumed below.
        while (*cp != '\0' && *cp != '<')
            ++cp;
        if (*cp == '\0')
            throw clXXml("clXmlElement::Parse(): start tag not found");
        if (cp[1] == '?')
        {
            if (strncmp(cp, "<?xml", 5) != 0)
                throw clXXml("clXmlElement::Parse(): non-XML document type");
            // The declaration's contents are not read.
            cp += 5;
            continue;
        }
        if (strncmp(cp, "<!--", 4) == 0)
        {
            SkipComment(cp);
            continue;
        }
        break;
    }

    // Documents come from peers before they have authenticated: bound the recursion.
    if (uDepth > uMaxDepth)
        throw clXXml("clXmlElement::Parse(): nesting too deep");

    ++cp;
    strName = ReadName(cp);

    bool bEmpty = false;
    for (;;)
    {
        const char c = *cp;
        if (c == '\0')
            return false;
        if (c == '>')
        {
            ++cp;
            break;
        }
        // A letter or digit starts an attribute, and GetAttr leaves the cursor behind its closing
        // quote. Blanks and other bytes are stepped over one at a time.
        if (IsAlnum(c))
        {
            GetAttr(cp);
            continue;
        }
        if (c == '/')
            bEmpty = true;
        ++cp;
    }
    // An empty element such as <a/> has no end tag, so the cursor already stands behind it.
    if (bEmpty)
        return true;

    for (;;)
    {
        const char c = *cp;
        if (c == '\0')
            return false;
        // Text from before, between and after children is gathered in one string: <a>x<b/>y</a>
        // collects "xy", and its position relative to b is not kept.
        if (c != '<')
        {
            // Text is kept raw: entities are not decoded.
            strText.Append(c);
            ++cp;
            continue;
        }
        if (cp[1] == '/')
        {
            cp += 2;
            const clString strEndName = ReadName(cp);
            // The ">" has to follow the name directly; a blank in between is a parse error.
            if (*cp != '>')
                throw clXXml("clXmlElement::Parse(): parse error");
            if (strcmp(strEndName.c_str(), strName.c_str()) != 0)
                throw clXXml("clXmlElement::Parse(): non matching end tags: " + strName +
                             " != " + strEndName);
            ++cp;
            strText.Clean();
            return true;
        }
        if (strncmp(cp, "<!--", 4) == 0)
        {
            SkipComment(cp);
            continue;
        }
        // The child starts at its own "<" and moves the same cursor. It is added only once
        // complete, so its name is known when it is indexed, and a child cut off by the end of the
        // text is dropped while false passes up through all levels.
        auto pChild = std::make_unique<clXmlElement>();
        if (!pChild->ParseI(cp, uDepth + 1))
            return false;
        AddChild(std::move(pChild));
    }
}

void clXmlElement::SkipComment(const char*& cpCursor)
{
    // The search starts behind the opening "<!--", so that its dashes cannot serve as part of the
    // end mark: <!--> alone is not a complete comment.
    const char* cpEnd = strstr(cpCursor + 4, "-->");
    if (cpEnd == nullptr)
        throw clXXml("clXmlElement::SkipComment(): parse error, comment doesn't end");
    cpEnd += 3;
    // The stored comment includes its marks; <!--a--> is kept as all 8 bytes. The length is taken
    // before the cursor moves.
    vecComments.emplace_back(cpCursor, static_cast<size_t>(cpEnd - cpCursor));
    cpCursor = cpEnd;
}

// Expects name="value" without blanks around "=". Quotes and escapes are resolved here, so the
// maps hold decoded values. A repeated name replaces the earlier value.
void clXmlElement::GetAttr(const char*& cpCursor)
{
    const char*& cp = cpCursor;
    const clString strAttrName = ReadName(cp);
    if (*cp != '=')
        throw clXXml("clXmlElement::GetAttr(): parse error, missing '='");
    ++cp;
    if (*cp != '"')
        throw clXXml("clXmlElement::GetAttr(): parse error, missing starting '\"'");
    ++cp;

    // The end of the text ends the value wherever it comes, even inside an escape or an entity.
    clString strValue;
    while (*cp != '\0' && *cp != '"')
    {
        char c = *cp;
        if (c == '\x1b')
        {
            // The escape carries the next byte literally (a double quote in a value); entities still apply.
            ++cp;
            c = *cp;
            if (c == '\0')
                break;
            // An escaped "&" drops out of this branch and is treated as the start of an entity,
            // without the escape byte.
            if (c != '&')
            {
                strValue.Append(c);
                ++cp;
                continue;
            }
        }
        if (c == '&')
        {
            const Entity* pEntity = nullptr;
            for (const Entity& Known : aEntities)
            {
                if (strncmp(cp, Known.cpText, Known.sizeText) == 0)
                {
                    pEntity = &Known;
                    break;
                }
            }
            if (pEntity != nullptr)
            {
                strValue.Append(pEntity->cValue);
                cp += pEntity->sizeText;
                continue;
            }
            // Unknown entities are dropped up to and including their ";".
            const char* cpSemicolon = strchr(cp, ';');
            if (cpSemicolon == nullptr)
            {
                // Without any ";" left, the cursor goes to the NUL, and the check for the closing
                // quote below throws.
                cp += strlen(cp);
                break;
            }
            cp = cpSemicolon + 1;
            continue;
        }
        strValue.Append(c);
        ++cp;
    }
    if (*cp != '"')
        throw clXXml("clXmlElement::GetAttr(): parse error, missing closing '\"'");
    ++cp;

    // Namespace declarations are kept apart from the attributes: xmlns:x="u" is stored under the
    // prefix "x", the 6 bytes of "xmlns:" being cut off.
    if (strcmp(strAttrName.c_str(), "xmlns") == 0)
        strNamespace = strValue;
    else if (strncmp(strAttrName.c_str(), "xmlns:", 6) == 0)
        mapNamespaces[clString(strAttrName.c_str() + 6)] = strValue;
    else
        mapAttributes[strAttrName] = strValue;
}

void clXmlElement::ParseString(const char* cpText)
{
    Clear();
    strName.Clear();
    // Null is read as an empty text, for which Parse throws because it finds no start tag.
    const char* cpCursor = (cpText != nullptr) ? cpText : "";
    Parse(cpCursor);
}

void clXmlElement::ParseFile(const char* cpFileName)
{
    Clear();
    strName.Clear();
    if (cpFileName == nullptr)
        throw clXXml("clXmlElement::ParseFile(): cpFileName == NULL");
    if (cpFileName[0] == '\0')
        throw clXXml("clXmlElement::ParseFile(): empty filename");

    // Declared outside the try block so that it can be closed in a separate one, after the mapped
    // bytes have been copied.
    clFileIO File;
    std::string strBytes;
    try
    {
        File.Open(cpFileName, clFileIO::ACCESS_READ);
        const uint64_t uSize = File.Size();
        const unsigned char* cpView =
            static_cast<const unsigned char*>(File.Map(0, 0, clFileIO::ACCESS_READ));
        // Control bytes (line breaks and tabs included) become blanks; the escape byte stays.
        strBytes.resize(static_cast<size_t>(uSize));
        for (size_t i = 0; i < strBytes.size(); ++i)
        {
            const unsigned char c = cpView[i];
            // NUL bytes become blanks too, so one inside the file cannot end the parse early. The
            // unsigned type keeps bytes from 0x80 up out of the control range.
            strBytes[i] = ((c < 0x20 && c != 0x1b) || c == 0x7f) ? ' ' : static_cast<char>(c);
        }
    }
    catch (const clException& e)
    {
        throw clXXml(std::string("clXmlElement::ParseFile(): ") + e.what());
    }
    try
    {
        File.Close();
    }
    catch (const clException&)
    {
        // Nothing was written; the copy is complete.
    }

    const clString strCopy(strBytes);
    const char* cpCursor = strCopy.c_str();
    // Parsing runs outside the try block above, so syntax errors keep their own message. An early
    // end of the text becomes an exception here.
    if (!Parse(cpCursor))
        throw clXXml("clXmlElement::ParseFile(): stream terminated");
}

void clXmlElement::WriteTo(clString& strOut) const
{
    strOut.Append('<');
    strOut.Append(strName);
    if (strNamespace.Length() != 0)
    {
        strOut.Append(" xmlns=\"");
        AppendEscaped(strOut, strNamespace);
        strOut.Append('"');
    }
    for (const auto& [strPrefix, strUri] : mapNamespaces)
    {
        strOut.Append(" xmlns:");
        strOut.Append(strPrefix);
        strOut.Append("=\"");
        AppendEscaped(strOut, strUri);
        strOut.Append('"');
    }
    for (const auto& [strAttrName, strValue] : mapAttributes)
    {
        strOut.Append(' ');
        strOut.Append(strAttrName);
        strOut.Append("=\"");
        AppendEscaped(strOut, strValue);
        strOut.Append('"');
    }
    if (strText.Length() == 0 && vecChildren.empty())
    {
        strOut.Append("/>");
        return;
    }
    strOut.Append('>');
    strOut.Append(strText);
    for (const auto& pChild : vecChildren)
        pChild->WriteTo(strOut);
    strOut.Append("</");
    strOut.Append(strName);
    strOut.Append('>');
}

void clXmlElement::WriteDocument(clString& strOut) const
{
    strOut.Append(cpDeclaration);
    WriteTo(strOut);
}

const clString& clXmlElement::GetAttribute(const char* cpName) const
{
    const clString* pValue;
    if (!GetAttribute(cpName, pValue))
        throw clXXml(std::string("clXmlElement::GetAttribute(\"") + (cpName != nullptr ? cpName : "") +
                     "\"): not found");
    return *pValue;
}

// The pointer leads into the map: it shows later changes of that attribute and ends its life when
// the attributes are cleared or replaced.
bool clXmlElement::GetAttribute(const char* cpName, const clString*& pValue) const
{
    const auto iter = mapAttributes.find(clString(cpName));
    pValue = (iter != mapAttributes.end()) ? &iter->second : nullptr;
    return pValue != nullptr;
}

void clXmlElement::SetAttribute(const char* cpName, const char* cpValue)
{
    mapAttributes[clString(cpName)] = cpValue;
}

void clXmlElement::SetNamespacePrefix(const char* cpPrefix, const char* cpNamespace)
{
    mapNamespaces[clString(cpPrefix)] = cpNamespace;
}

// Walks the children of that name in the order added. A null cpAttrName accepts the first one; a
// null cpAttrValue asks only that the attribute exists.
const clXmlElement* clXmlElement::FindChildI(const char* cpName, const char* cpAttrName,
                                             const char* cpAttrValue) const
{
    const auto [iterBegin, iterEnd] = mapChildIndex.equal_range(clString(cpName));
    for (auto iter = iterBegin; iter != iterEnd; ++iter)
    {
        if (cpAttrName == nullptr)
            return iter->second;
        const clString* pValue;
        if (iter->second->GetAttribute(cpAttrName, pValue) &&
            (cpAttrValue == nullptr || strcmp(pValue->c_str(), cpAttrValue) == 0))
            return iter->second;
    }
    return nullptr;
}

bool clXmlElement::FindChild(const char* cpName, clXmlElement*& pChild)
{
    // The cast only removes the const that the shared search added; the children themselves are
    // not const.
    pChild = const_cast<clXmlElement*>(FindChildI(cpName, nullptr, nullptr));
    return pChild != nullptr;
}

bool clXmlElement::FindChild(const char* cpName, const clXmlElement*& pChild) const
{
    pChild = FindChildI(cpName, nullptr, nullptr);
    return pChild != nullptr;
}

bool clXmlElement::FindChild(const char* cpName, clXmlElement*& pChild, const char* cpAttrName,
                             const char* cpAttrValue)
{
    pChild = const_cast<clXmlElement*>(FindChildI(cpName, cpAttrName, cpAttrValue));
    return pChild != nullptr;
}

bool clXmlElement::FindChild(const char* cpName, const clXmlElement*& pChild, const char* cpAttrName,
                             const char* cpAttrValue) const
{
    pChild = FindChildI(cpName, cpAttrName, cpAttrValue);
    return pChild != nullptr;
}

clXmlElement* clXmlElement::AddChild(clXmlElement* pChild)
{
    // Ownership is taken before anything else happens, so the child is freed if adding it throws.
    return AddChild(std::unique_ptr<clXmlElement>(pChild));
}

clXmlElement* clXmlElement::AddChild(std::unique_ptr<clXmlElement> pChild)
{
    if (!pChild)
        throw clXXml("clXmlElement::AddChild(): pChild == NULL");
    // The plain pointer is fetched before the move empties pChild.
    clXmlElement* pAdded = pChild.get();
    vecChildren.push_back(std::move(pChild));
    // The key is a copy of the name at this moment, so a child has to get its name before it is
    // added.
    mapChildIndex.emplace(pAdded->strName, pAdded);
    return pAdded;
}
