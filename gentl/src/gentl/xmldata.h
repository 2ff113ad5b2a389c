// A module's GenICam XML description.
//
// How to use it: a module holds one as a member and assigns a freshly built one in its constructor:
//     xmlData_ = GenTL::XmlData("SFNC_GenTLDevice_GigE_Version_1_0_0_Schema_1_1.xml");
// The file is looked up in the host program's folder, then the library's own folder, then the
// current directory (an empty folder answer is skipped). GetUrl() gives the port URL
// "local:KDX_GenTL.xml;42c1d80;<text length + 1 in hex>" (empty when no file was found);
// GetDirectory() gives the folder it came from, or "path not found". Version and schema numbers
// come from the file name ("..._Version_1_0_0_Schema_1_1.xml" gives 1.0.0 and 1.1).
#pragma once

#include <cstdint>
#include <string>

namespace GenTL {

class XmlData {
public:
    // The register address at which a module's register space serves the text.
    static constexpr uint64_t kXmlAddress = 70000000;
    static constexpr const char* kPathNotFound = "path not found";

    explicit XmlData(std::string fileName = std::string());
    XmlData(const XmlData&) = default;
    XmlData& operator=(const XmlData&) = default;
    virtual ~XmlData() = default;

    std::string GetUrl() const { return url_; }
    const std::string& GetXmlText() const { return xmlText_; }
    const std::string& GetDirectory() const { return directory_; }
    const std::string& GetFileName() const { return fileName_; }
    uint32_t GetMajorVersion() const { return majorVersion_; }
    uint32_t GetMinorVersion() const { return minorVersion_; }
    uint32_t GetSubMinorVersion() const { return subMinorVersion_; }
    uint32_t GetSchemaMajorVersion() const { return schemaMajorVersion_; }
    uint32_t GetSchemaMinorVersion() const { return schemaMinorVersion_; }
    uint64_t GetAddress() const { return address_; }

private:
    std::string xmlText_;
    std::string url_;
    uint32_t majorVersion_ = 0;
    uint32_t minorVersion_ = 0;
    uint32_t subMinorVersion_ = 0;
    uint32_t schemaMajorVersion_ = 0;
    uint32_t schemaMinorVersion_ = 0;
    uint64_t address_ = kXmlAddress;
    std::string directory_;
    std::string fileName_;
};

}  // namespace GenTL
