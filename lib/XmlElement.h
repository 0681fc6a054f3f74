#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "lib/String.h"

// One element of an XML tree: its name, attributes, text, comments and owned children.
//
// Reads the small dialect of the control protocol, the discovery datagrams and the configuration file
// (no document type declarations, no processing instructions besides the XML declaration, values in
// double quotes only) and writes it back compactly, attributes in name order. Element text is kept raw
// (entities are not decoded); attribute values are decoded on reading and escaped on writing.
class clXmlElement
{
public:
    // Names ordered by strcmp, as every map of the element is.
    struct StrLess
    {
        bool operator()(const clString& strA, const clString& strB) const
        {
            return strcmp(strA.c_str(), strB.c_str()) < 0;
        }
    };
    using attributes_t = std::map<clString, clString, StrLess>;
    using namespaces_t = std::map<clString, clString, StrLess>;
    using children_t = std::vector<std::unique_ptr<clXmlElement>>;
    using comments_t = std::vector<clString>;

    // Elements nested deeper than this are refused while parsing.
    static constexpr unsigned uMaxDepth = 256;
    // What every document sent starts with, directly followed by the root element.
    static constexpr const char* cpDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";

    clXmlElement();
    explicit clXmlElement(const char* cpName);
    explicit clXmlElement(const clString& strName);
    clXmlElement(const clXmlElement& Other);
    clXmlElement& operator=(const clXmlElement& Other);
    virtual ~clXmlElement();

    // Empties text, comments, attributes and children; name and namespaces stay.
    void Clear();

    // Reads one element from the NUL-terminated text at cpCursor and moves the cursor past it. Returns
    // false when the text ends before the element does; syntax errors throw clXXml.
    bool Parse(const char*& cpCursor);
    void ParseString(const char* cpText);
    void ParseString(const clString& strText) { ParseString(strText.c_str()); }
    // Reads a whole file; file errors are thrown as clXXml too.
    void ParseFile(const char* cpFileName);

    // Appends the element in XML form (comments are not written).
    void WriteTo(clString& strOut) const;
    // Appends the declaration and then the element: a complete document.
    void WriteDocument(clString& strOut) const;

    // Throws clXXml when the attribute is absent.
    const clString& GetAttribute(const char* cpName) const;
    bool GetAttribute(const char* cpName, const clString*& pValue) const;
    void SetAttribute(const char* cpName, const char* cpValue);
    void SetAttribute(const char* cpName, const clString& strValue)
    {
        SetAttribute(cpName, strValue.c_str());
    }

    // The first child of that name, in the order children were added.
    bool FindChild(const char* cpName, clXmlElement*& pChild);
    bool FindChild(const char* cpName, const clXmlElement*& pChild) const;
    // The first child of that name that has the attribute, with exactly that value unless it is null.
    bool FindChild(const char* cpName, clXmlElement*& pChild, const char* cpAttrName,
                   const char* cpAttrValue = nullptr);
    bool FindChild(const char* cpName, const clXmlElement*& pChild, const char* cpAttrName,
                   const char* cpAttrValue = nullptr) const;

    // The parent owns the child from here on; returns it.
    clXmlElement* AddChild(clXmlElement* pChild);
    clXmlElement* AddChild(std::unique_ptr<clXmlElement> pChild);

    const clString& GetName() const { return strName; }
    void SetName(const char* cpName) { strName = cpName; }
    const clString& GetText() const { return strText; }
    void SetText(const char* cpText) { strText = cpText; }
    const clString& GetNamespace() const { return strNamespace; }
    void SetNamespace(const char* cpNamespace) { strNamespace = cpNamespace; }
    const namespaces_t& GetNamespaces() const { return mapNamespaces; }
    void SetNamespacePrefix(const char* cpPrefix, const char* cpNamespace);
    const comments_t& GetComments() const { return vecComments; }
    const attributes_t& GetAttributes() const { return mapAttributes; }
    const children_t& GetChildren() const { return vecChildren; }

private:
    bool ParseI(const char*& cpCursor, unsigned uDepth);
    void SkipComment(const char*& cpCursor);
    void GetAttr(const char*& cpCursor);
    const clXmlElement* FindChildI(const char* cpName, const char* cpAttrName, const char* cpAttrValue) const;

    clString strName;
    clString strNamespace;
    clString strText;
    comments_t vecComments;
    attributes_t mapAttributes;
    children_t vecChildren;
    // Children of equal name keep the order in which they were added.
    std::multimap<clString, clXmlElement*, StrLess> mapChildIndex;
    namespaces_t mapNamespaces;
};
