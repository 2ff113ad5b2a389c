/*
 * Lets a caller read, write and execute the features of a GenICam XML description by name. One
 * constructor finds the description through the port's URL, reads it from the port and unzips it
 * if needed; the other takes XML text and has no port. Both end in Parse, which fills document_
 * and indexes its named nodes in nodes_. Read and Write first call Resolve, which follows pValue
 * links from a feature to a fixed register, and then move that register's bytes through the port.
 * Whatever this subset cannot handle raises a Failure that names the feature or description.
 */
#include "tools/grab/NodeMap.h"

#include <zlib.h>

#include <boost/property_tree/xml_parser.hpp>
#include <cctype>
#include <cstring>
#include <sstream>
#include <vector>

namespace grab {
namespace {

using boost::property_tree::ptree;

// Only s is lowered, so suffix must be given in lower case: ".zip" matches "CAM.ZIP", but ".ZIP"
// would match nothing.
bool EndsWithNoCase(const std::string& s, const char* suffix)
{
    const size_t n = std::strlen(suffix);
    if (s.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != suffix[i])
            return false;
    }
    return true;
}

// Sixteen hex digits are the most that fit 64 bits. The whole text has to be used up, so "12G4" is
// refused; *value already holds 0x12 by then and must be ignored when the result is false.
bool ParseHex(const std::string& text, uint64_t* value)
{
    if (text.empty() || text.size() > 16)
        return false;
    size_t used = 0;
    try {
        *value = std::stoull(text, &used, 16);
    } catch (const std::exception&) {
        return false;
    }
    return used == text.size();
}

// A number of the description: "0x" hex or decimal.
uint64_t Number(const std::string& text, const std::string& where)
{
    std::string t = text;
    // The text of an XML element can carry line breaks and indentation around the number, and the
    // length check below counts every character.
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back())))
        t.pop_back();
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front())))
        t.erase(t.begin());
    // Base 10 is used for the rest, so "010" is 10 and not octal. A bare "0x" counts as decimal,
    // stops after the 0 and is refused.
    const bool hex = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
    size_t used = 0;
    uint64_t v = 0;
    try {
        v = std::stoull(hex ? t.substr(2) : t, &used, hex ? 16 : 10);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != (hex ? t.size() - 2 : t.size()))
        throw Failure(where + ": '" + text + "' is not a number");
    return v;
}

// The casts to uint8_t matter because char may be signed, and a byte such as 0xFF would otherwise
// fill the upper bits with ones. The bytes 34 12 give 0x1234. Neither helper checks bounds;
// callers make sure at + 2 or at + 4 lies within the text.
uint32_t Le16(const std::string& b, size_t at) { return uint8_t(b[at]) | (uint32_t(uint8_t(b[at + 1])) << 8); }
uint32_t Le32(const std::string& b, size_t at) { return Le16(b, at) | (Le16(b, at + 2) << 16); }

}  // namespace

// Splits "Local:cam.zip;C0000;1A2B?SchemaVersion=1.1.0" into the file cam.zip, the address 0xC0000
// and the length 0x1A2B, which is 6699. Both numbers are hex without a prefix, and the scheme may
// be in any case. When it returns false, *out may be partly filled.
bool ParseLocalUrl(const std::string& url, LocalUrl* out)
{
    const size_t colon = url.find(':');
    if (colon == std::string::npos)
        return false;
    std::string scheme = url.substr(0, colon);
    for (char& c : scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t first = url.find(';', colon + 1);
    const size_t second = first == std::string::npos ? first : url.find(';', first + 1);
    if (scheme != "local" || second == std::string::npos)
        return false;
    // Anything after a further ';' (or a '?' query) is not part of the length.
    const size_t end = url.find_first_of(";?", second + 1);
    out->file = url.substr(colon + 1, first - colon - 1);
    return ParseHex(url.substr(first + 1, second - first - 1), &out->address) &&
           ParseHex(url.substr(second + 1, end == std::string::npos ? end : end - second - 1), &out->length);
}

std::string FirstFileOfZip(const std::string& zip)
{
    // The end-of-central-directory record (22 bytes plus a comment of up to 64 KiB) names the
    // central directory, whose first entry gives the first file's method, sizes and header.
    const Failure bad("the zipped description is not a zip file this tool reads");
    // Also keeps the subtraction in the loop below from wrapping.
    if (zip.size() < 22)
        throw bad;
    size_t eocd = std::string::npos;
    // Searches backwards, as the record sits at the end of the file. The condition tests at before
    // lowering it, so the first position tried is size - 22 and the last can be 0.
    for (size_t at = zip.size() - 22 + 1; at-- > 0 && zip.size() - at <= 22 + 0xFFFF;) {
        if (Le32(zip, at) == 0x06054b50u) {
            eocd = at;
            break;
        }
    }
    if (eocd == std::string::npos)
        throw bad;
    const size_t central = Le32(zip, eocd + 16);
    // The first test keeps the subtraction from wrapping. The 46 bytes are the fixed part of an
    // entry and cover the reads below, the last of which takes bytes 42 to 45.
    if (central > zip.size() || zip.size() - central < 46 || Le32(zip, central) != 0x02014b50u)
        throw bad;
    const uint32_t method = Le16(zip, central + 10);
    // Sizes come from the central directory because a zip written as a stream may leave them zero
    // in the local header.
    const size_t packed = Le32(zip, central + 20), unpacked = Le32(zip, central + 24);
    const size_t local = Le32(zip, central + 42);
    if (local > zip.size() || zip.size() - local < 30 || Le32(zip, local) != 0x04034b50u)
        throw bad;
    // The name and extra field lengths must be those of the local header, since its extra field
    // can differ in length from the one in the central directory.
    const size_t data = local + 30 + Le16(zip, local + 26) + Le16(zip, local + 28);
    if (data > zip.size() || zip.size() - data < packed)
        throw bad;
    if (method == 0)
        return zip.substr(data, packed);
    if (method != 8)
        throw Failure("the zipped description uses compression method " + std::to_string(method) +
                      "; this tool inflates only deflate");
    std::string out(unpacked, '\0');
    z_stream z{};
    // Negative window bits select raw deflate: data in a zip has no zlib header or checksum.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK)
        throw bad;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zip.data() + data));
    z.avail_in = static_cast<uInt>(packed);
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    // Input and output are complete, so one call with Z_FINISH does the work. It returns
    // Z_STREAM_END only if the whole stream fitted into the stated size.
    const int r = inflate(&z, Z_FINISH);
    const size_t produced = out.size() - z.avail_out;
    inflateEnd(&z);
    if (r != Z_STREAM_END || produced != unpacked)
        throw Failure("the zipped description does not inflate to its stated size");
    return out;
}

NodeMap::NodeMap(const Producer& gt, GenTL::PORT_HANDLE port, const std::string& what)
    : gt_(&gt), port_(port), what_(what)
{
    char url[2048] = {};
    // One byte less than the buffer, so the last zero stays and url is terminated even if the
    // producer fills all it was offered.
    size_t size = sizeof url - 1;
    gt.Check("GCGetPortURL", gt.GCGetPortURL(port_, url, &size));
    LocalUrl where;
    if (!ParseLocalUrl(url, &where))
        throw Failure("the " + what_ + " description is at '" + url + "'; this tool reads only Local: URLs");
    // The length comes from the device and decides the allocation below; more than 64 MiB is
    // refused.
    if (where.length == 0 || where.length > (64u << 20))
        throw Failure("the " + what_ + " description's URL '" + std::string(url) + "' gives no usable length");
    std::string text(where.length, '\0');
    size = text.size();
    gt.Check("GCReadPort", gt.GCReadPort(port_, where.address, &text[0], &size));
    // GCReadPort reports in size how much it read; min keeps a larger figure from growing the
    // text.
    text.resize(std::min(size, text.size()));
    if (EndsWithNoCase(where.file, ".zip"))
        text = FirstFileOfZip(text);
    Parse(std::move(text), where.file);
}

// Sets no port. Features can still be resolved, but ReadRegister and Write throw when gt_ is null.
NodeMap::NodeMap(const std::string& xml, const std::string& what) : what_(what) { Parse(xml, "text"); }

void NodeMap::Parse(std::string text, const std::string& file)
{
    text.resize(strnlen(text.c_str(), text.size()));  // a module's text ends with its zero
    // Drops a UTF-8 byte order mark so that the text starts with the XML itself.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        text.erase(0, 3);
    try {
        std::istringstream in(text);
        boost::property_tree::read_xml(in, document_);
    } catch (const std::exception& e) {
        throw Failure("the " + what_ + " description (" + file + ") is not readable XML: " + e.what());
    }
    const auto root = document_.find("RegisterDescription");
    if (root == document_.not_found())
        throw Failure("the " + what_ + " description (" + file + ") has no RegisterDescription");
    Index(root->second);
}

// Flattens nested Groups into one table by name. emplace keeps the first node when a name comes
// twice, and elements without a Name are passed over. The stored pointers lead into document_,
// which must stay unchanged as long as nodes_ is used.
void NodeMap::Index(const ptree& parent)
{
    for (const auto& [kind, child] : parent) {
        if (kind == "Group") {
            Index(child);
            continue;
        }
        if (const auto name = child.get_optional<std::string>("<xmlattr>.Name"))
            nodes_.emplace(*name, Node{kind, &child});
    }
}

const NodeMap::Node& NodeMap::Find(const std::string& name) const
{
    const auto it = nodes_.find(name);
    if (it == nodes_.end())
        throw Failure("the " + what_ + " description has no feature " + name);
    return it->second;
}

// Follows pValue from node to node until it meets a register, for instance from an Integer to the
// IntReg it names. The limit of eight nodes also ends a chain that loops back on itself.
Register NodeMap::Resolve(const std::string& feature) const
{
    std::string name = feature;
    for (int depth = 0; depth < 8; ++depth) {
        const Node& node = Find(name);
        const ptree& t = *node.tree;
        if (node.kind == "Integer" || node.kind == "Command" || node.kind == "Boolean" || node.kind == "Enumeration") {
            const auto next = t.get_optional<std::string>("pValue");
            if (!next)
                throw Failure(what_ + " feature " + feature + " has no pValue; this tool follows only pValue");
            name = *next;
            continue;
        }
        if (node.kind != "IntReg" && node.kind != "MaskedIntReg")
            throw Failure(what_ + " feature " + feature + " rests on a " + node.kind +
                          " node (" + name + "); this tool reads only IntReg and MaskedIntReg");
        Register r;
        bool addressed = false;
        for (const auto& [key, value] : t) {
            if (key == "Address") {
                // Several Address elements add up: 0x1000 and 0x20 give 0x1020.
                r.address += Number(value.data(), name + " Address");
                addressed = true;
            } else if (key == "pAddress" || key == "pIndex" || key == "IntSwissKnife") {
                throw Failure(what_ + " feature " + feature + " computes its address (" + key +
                              "); this tool reads only fixed addresses");
            }
        }
        const auto length = t.get_optional<std::string>("Length");
        if (!addressed || !length)
            throw Failure(what_ + " feature " + feature + ": " + name + " has no fixed Address and Length");
        r.length = Number(*length, name + " Length");
        // Eight bytes is what a uint64_t and the buffers in ReadRegister and Write can hold.
        if (r.length == 0 || r.length > 8)
            throw Failure(what_ + " feature " + feature + ": " + name + " is " + std::to_string(r.length) +
                          " bytes long; an integer register has 1 to 8");
        // GenApi's default byte order is little-endian.
        r.bigEndian = t.get<std::string>("Endianess", "LittleEndian") == "BigEndian";
        if (node.kind == "MaskedIntReg") {
            // Bit numbers count from the least significant bit for little-endian registers and from
            // the most significant one for big-endian registers.
            uint64_t lsb = 0, msb = 0;
            if (const auto bit = t.get_optional<std::string>("Bit")) {
                lsb = msb = Number(*bit, name + " Bit");
            } else {
                lsb = Number(t.get<std::string>("LSB", ""), name + " LSB");
                msb = Number(t.get<std::string>("MSB", ""), name + " MSB");
            }
            const uint64_t top = r.length * 8 - 1;
            // Turns big-endian numbering into a count from the least significant bit. In a 4-byte
            // register top is 31, so LSB 31 and MSB 16 become 0 and 15: shift 0, 16 bits. A number
            // above top wraps to a huge value here and is caught by the next check.
            if (r.bigEndian) {
                lsb = top - lsb;
                msb = top - msb;
            }
            if (lsb > msb || msb > top)
                throw Failure(what_ + " feature " + feature + ": " + name + " has bits outside its register");
            r.shift = static_cast<unsigned>(lsb);
            r.bits = static_cast<unsigned>(msb - lsb + 1);
        }
        return r;
    }
    throw Failure(what_ + " feature " + feature + " leads through too many nodes");
}

// Gives the whole register, before any shift or mask. The bytes 12 34 are 0x1234 in a big-endian
// register and 0x3412 in a little-endian one.
uint64_t NodeMap::ReadRegister(const Register& r, const std::string& feature) const
{
    if (gt_ == nullptr)
        throw Failure("the " + what_ + " description has no port to read " + feature + " from");
    uint8_t bytes[8] = {};
    size_t size = r.length;
    gt_->Check(("GCReadPort (" + feature + ")").c_str(), gt_->GCReadPort(port_, r.address, bytes, &size));
    uint64_t v = 0;
    for (size_t i = 0; i < r.length; ++i)
        v |= uint64_t{bytes[i]} << (8 * (r.bigEndian ? r.length - 1 - i : i));
    return v;
}

uint64_t NodeMap::Read(const std::string& feature) const
{
    const Register r = Resolve(feature);
    const uint64_t v = ReadRegister(r, feature) >> r.shift;
    // A shift by 64 is undefined, so a full-width value skips the mask. With shift 4 and 8 bits, a
    // register holding 0xABCD reads as 0xBC.
    return r.bits >= 64 ? v : v & ((uint64_t{1} << r.bits) - 1);
}

void NodeMap::Write(const std::string& feature, uint64_t value) const
{
    const Register r = Resolve(feature);
    uint64_t v = value;
    // A field narrower than its register is merged into the current contents, so the neighbouring
    // bits survive, at the cost of a read first. Writing 3 to 4 bits at shift 4 of 0xFF00 gives
    // 0xFF30. Bits of value beyond the field are dropped.
    if (r.bits < r.length * 8) {
        const uint64_t mask = ((uint64_t{1} << r.bits) - 1) << r.shift;
        v = (ReadRegister(r, feature) & ~mask) | ((value << r.shift) & mask);
    }
    uint8_t bytes[8] = {};
    for (size_t i = 0; i < r.length; ++i)
        bytes[i] = static_cast<uint8_t>(v >> (8 * (r.bigEndian ? r.length - 1 - i : i)));
    if (gt_ == nullptr)
        throw Failure("the " + what_ + " description has no port to write " + feature + " to");
    size_t size = r.length;
    gt_->Check(("GCWritePort (" + feature + ")").c_str(), gt_->GCWritePort(port_, r.address, bytes, &size));
}

// Refuses other kinds of node before anything is written. The value is the node's CommandValue, or
// 1 if it has none, and Write finds the register through the command's pValue.
void NodeMap::Execute(const std::string& command) const
{
    const Node& node = Find(command);
    if (node.kind != "Command")
        throw Failure(what_ + " feature " + command + " is not a Command");
    Write(command, Number(node.tree->get<std::string>("CommandValue", "1"), command + " CommandValue"));
}

}  // namespace grab
