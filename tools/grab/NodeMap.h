// A module's GenICam description, fetched through its port, with just enough of GenApi to reach a
// feature that sits on one register: Integer, Command, Boolean and Enumeration nodes lead through
// their pValue to an IntReg or MaskedIntReg at a fixed address. Anything else (computed addresses,
// converters, selectors) is refused with a message that names the feature.
#pragma once

#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <map>
#include <string>

#include "tools/grab/Producer.h"

namespace grab {

// Where a feature's value lives.
struct Register {
    uint64_t address = 0;
    size_t length = 0;     // bytes, 1 to 8
    bool bigEndian = false;
    unsigned shift = 0;    // the field's lowest bit within the register value
    unsigned bits = 64;    // the field's width; the whole register when >= length * 8
};

// Splits "Local:name;address;length" (the scheme in any case, address and length in hex).
struct LocalUrl {
    std::string file;
    uint64_t address = 0;
    uint64_t length = 0;
};
bool ParseLocalUrl(const std::string& url, LocalUrl* out);

// The first file of a zip archive, inflated. Throws Failure when the archive is not one it reads.
std::string FirstFileOfZip(const std::string& zip);

class NodeMap {
public:
    // Reads the description that the port's first URL names. Throws Failure.
    NodeMap(const Producer& gt, GenTL::PORT_HANDLE port, const std::string& what);
    // A description from its text, without a port: it resolves features but reads none.
    NodeMap(const std::string& xml, const std::string& what);

    bool Has(const std::string& feature) const { return nodes_.count(feature) != 0; }
    Register Resolve(const std::string& feature) const;

    uint64_t Read(const std::string& feature) const;
    void Write(const std::string& feature, uint64_t value) const;
    // Writes a Command's command value.
    void Execute(const std::string& command) const;

private:
    struct Node {
        std::string kind;
        const boost::property_tree::ptree* tree;
    };
    void Parse(std::string text, const std::string& file);
    void Index(const boost::property_tree::ptree& parent);
    const Node& Find(const std::string& name) const;
    uint64_t ReadRegister(const Register& r, const std::string& feature) const;

    const Producer* gt_ = nullptr;  // null: no port
    GenTL::PORT_HANDLE port_ = nullptr;
    std::string what_;
    boost::property_tree::ptree document_;
    std::map<std::string, Node> nodes_;
};

}  // namespace grab
