/*
 * Turns register settings maps into archive text and back, and keeps that text in files in a
 * common application-data folder. Loading runs from Load through LoadFrom, which reads the bytes,
 * has ReadSettingsArchive parse them and passes the result to ApplyFixUps before the caller's map
 * is set. Saving runs from Save through SaveTo, which takes its text from WriteSettingsArchive.
 * SettingsArchive objects hold only constant data, so the one state that saves share is the mutex
 * around the file replacement.
 */
#include "gentl/src/gentl/settingsarchive.h"

#include <fstream>
#include <locale>
#include <mutex>
#include <sstream>

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/archive/impl/archive_serializer_map.ipp>
#include <boost/archive/impl/basic_text_iarchive.ipp>
#include <boost/archive/impl/text_iarchive_impl.ipp>
#include <boost/filesystem.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/variant.hpp>

#include "gentl/src/gentl/gentlcommon.h"
#include "gentl/src/logging/Logger.h"

namespace GenTL {
namespace {

// Serves both as the version stamped on written archives and as the highest one accepted on
// reading, so changing it changes both.
constexpr unsigned kArchiveLibraryVersion = 14;
const char kArchiveSignature[] = "serialization::archive";

// Boost's text input archive with one change: a text token's length is checked against the input
// before any memory is taken for it, and a text cut short fails instead of reading as padded.
class SettingsIArchive : public boost::archive::text_iarchive_impl<SettingsIArchive> {
    using Base = boost::archive::text_iarchive_impl<SettingsIArchive>;
    // Boost's base classes call back into the derived archive through This() and need access to
    // its protected load overloads.
    friend class boost::archive::detail::interface_iarchive<SettingsIArchive>;
    friend class boost::archive::load_access;

public:
    SettingsIArchive(std::istream& is, size_t inputLength)
        : Base(is, boost::archive::no_header), inputLength(inputLength) {}

protected:
    using Base::load;
    // A text is stored as its length, one separator and the raw bytes, so it may itself contain
    // spaces: "9 Input.xml" gives size 9, then exactly nine bytes.
    void load(std::string& s) {
        size_t size = 0;
        *this->This() >> size;
        // The bound is the whole input, not what is left of it. In a 60-byte text a length of 500
        // stops here, while a length of 50 with 20 bytes left passes and is caught by the check
        // after the read.
        if (size > inputLength)
            Fail();
        is.get(); // the one separator after the length
        s.resize(size);
        if (size > 0)
            is.read(&s[0], static_cast<std::streamsize>(size));
        if (is.fail())
            Fail();
    }

private:
    [[noreturn]] static void Fail() {
        boost::serialization::throw_exception(
            boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error));
    }

    const size_t inputLength;
};

// Guards the writing and renaming of archive files, so that two spaces saving one file at the
// same moment write one after the other.
std::mutex saveMutex;

// The numbers follow the order of the alternatives in SettingsValue, so the two must change
// together.
const char* KindName(int which) {
    switch (which) {
    case 0: return "unsigned";
    case 1: return "double";
    default: return "text";
    }
}

} // namespace
} // namespace GenTL

template class boost::archive::basic_text_iarchive<GenTL::SettingsIArchive>;
template class boost::archive::text_iarchive_impl<GenTL::SettingsIArchive>;
template class boost::archive::detail::archive_serializer_map<GenTL::SettingsIArchive>;

namespace GenTL {

std::string WriteSettingsArchive(const SettingsMap& map) {
    std::ostringstream os;
    // A new stream takes the global locale, whose digit grouping could turn 100000 into 100,000.
    os.imbue(std::locale::classic());
    {
        // The header is written here rather than by the archive, which would write the installed
        // library's own version number.
        boost::archive::text_oarchive oa(os, boost::archive::no_header);
        const std::string signature(kArchiveSignature);
        const boost::serialization::library_version_type version(kArchiveLibraryVersion);
        oa << signature;
        oa << version;
        oa << map;
    } // the archive ends the text with a line end when it closes
    return os.str();
}

// Failures inside Boost arrive as exceptions and leave as a status. The map is filled in place, so
// entries read before a failure stay in it, and the caller must decide by the status whether to
// use them.
SettingsReadStatus ReadSettingsArchive(const char* data, size_t length, SettingsMap& entries,
                                       std::string& error) {
    entries.clear();
    error.clear();
    std::istringstream is(std::string(data, length));
    is.imbue(std::locale::classic());
    try {
        SettingsIArchive ia(is, length);
        std::string signature;
        boost::serialization::library_version_type version;
        ia >> signature;
        if (signature != kArchiveSignature)
            boost::serialization::throw_exception(
                boost::archive::archive_exception(boost::archive::archive_exception::invalid_signature));
        ia >> version;
        if (version > boost::serialization::library_version_type(kArchiveLibraryVersion))
            boost::serialization::throw_exception(boost::archive::archive_exception(
                boost::archive::archive_exception::unsupported_version));
        // Boost's loaders choose the layout to expect by this version, so it must be set before
        // the map is read.
        ia.set_library_version(version);
        ia >> entries;
        return SettingsReadStatus::Complete;
    } catch (const std::exception& e) {
        error = e.what();
        // The end-of-input flag tells the two failures apart: a parser that ran out of text gives
        // Truncated, one that stopped earlier gives Refused. An empty text is therefore Truncated
        // with no entries.
        return is.eof() ? SettingsReadStatus::Truncated : SettingsReadStatus::Refused;
    }
}

SettingsArchive::SettingsArchive(std::string fileName, SettingsMap defaults, std::vector<Floor> floors)
    : fileName(std::move(fileName)), defaults(std::move(defaults)), floors(std::move(floors)) {}

// Built on the first call and shared from then on. The explicit uint64_t and std::string values
// matter, because ApplyFixUps takes each key's expected kind from its default. With the floor on
// 16648, a stored 20000 becomes 100000 and 20001 stays.
const SettingsArchive& SettingsArchive::GevDevice() {
    static const SettingsArchive archive(
        "GenTLGevReg.ini",
        {{16488, uint64_t(0)}, {16502, uint64_t(0)}, {16516, std::string()},
         {16530, std::string("Input.xml")}, {16648, uint64_t(100000)}, {16656, uint64_t(3)}},
        {{16648, 20001, 100000}});
    return archive;
}

// Like the two interface archives below it has no floors, so loaded values are checked for their
// kind only.
const SettingsArchive& SettingsArchive::UsbDevice() {
    static const SettingsArchive archive(
        "GenTLUsbReg.ini",
        {{16488, uint64_t(0)}, {16502, uint64_t(0)}, {16516, std::string()},
         {16530, std::string("Input.xml")}});
    return archive;
}

const SettingsArchive& SettingsArchive::Interface() {
    static const SettingsArchive archive("IfReg.ini", {{4096, uint64_t(0)}});
    return archive;
}

const SettingsArchive& SettingsArchive::GevInterface() {
    static const SettingsArchive archive(
        "GenTLIfGevReg.ini",
        {{20520, uint64_t(0)}, {20524, uint64_t(0)}, {20528, uint64_t(0)}, {20532, uint64_t(0)}});
    return archive;
}

std::string SettingsArchive::GetPath() const { return GetCommonAppDataPath(fileName); }

// The notes are logged even when the result is true, since a truncated or corrected file is still
// taken.
bool SettingsArchive::Load(SettingsMap& map) const {
    std::vector<std::string> notes;
    const std::string path = GetPath();
    bool loaded = false;
    if (path.empty())
        map = defaults;
    else
        loaded = LoadFrom(path, map, notes);
    for (const std::string& note : notes)
        Log(GetLogger(0), 700, 0, note);
    return loaded;
}

void SettingsArchive::Save(const SettingsMap& map) const {
    const std::string path = GetPath();
    if (path.empty())
        return;
    // A fresh host has no product folder yet; settings are meant to outlive the process.
    boost::system::error_code ec;
    // The error code is ignored on purpose: if the folder is still missing, SaveTo cannot open its
    // temporary file and returns quietly.
    boost::filesystem::create_directories(boost::filesystem::path(path).parent_path(), ec);
    const std::string failure = SaveTo(path, map);
    if (!failure.empty())
        Log(GetLogger(0), 700, 0, failure);
}

bool SettingsArchive::LoadFrom(const std::string& path, SettingsMap& map,
                               std::vector<std::string>& notes) const {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        map = defaults;
        return false;
    }
    // One byte more than the limit is requested, so a file of exactly 1048576 bytes passes and a
    // longer one shows itself without being read to its end.
    std::string text(kMaxFileBytes + 1, '\0');
    file.read(&text[0], static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(file.gcount()));
    // A file shorter than the buffer sets the fail and end flags in normal use, so only bad()
    // marks a real read error.
    if (file.bad()) {
        notes.push_back("Error reading settings file " + path + ".");
        map = defaults;
        return false;
    }
    if (text.size() > kMaxFileBytes) {
        notes.push_back("Settings file " + path + " is larger than " + std::to_string(kMaxFileBytes) +
                        " bytes.");
        map = defaults;
        return false;
    }

    // Read as a text file: CR LF line ends become LF.
    std::string::size_type out = 0;
    // Compacts in place, as out never passes in; a CR without a following LF is kept.
    for (std::string::size_type in = 0; in < text.size(); ++in) {
        if (text[in] == '\r' && in + 1 < text.size() && text[in + 1] == '\n')
            continue;
        text[out++] = text[in];
    }
    text.resize(out);

    // The last line may lack its line end (files written or edited by other tools): its last
    // token is read as Boost's own reader reads it.
    SettingsMap entries;
    std::string error;
    switch (ReadSettingsArchive(text.data(), text.size(), entries, error)) {
    case SettingsReadStatus::Complete:
        break;
    case SettingsReadStatus::Truncated:
        notes.push_back(error);
        // insert leaves existing keys alone, so values read before the cut win over the defaults.
        for (const auto& entry : defaults)
            entries.insert(entry);
        break;
    case SettingsReadStatus::Refused:
        notes.push_back(error);
        map = defaults;
        return false;
    }
    ApplyFixUps(entries, path, notes);
    map = std::move(entries);
    return true;
}

// Kinds are corrected before floors, so text stored under 16648 first becomes the default 100000
// and then passes the floor. Keys without a default or a floor are left as they are.
void SettingsArchive::ApplyFixUps(SettingsMap& map, const std::string& path,
                                  std::vector<std::string>& notes) const {
    for (const auto& entry : defaults) {
        auto found = map.find(entry.first);
        if (found != map.end() && found->second.which() != entry.second.which()) {
            notes.push_back("Settings file " + path + ": key " + std::to_string(entry.first) +
                            " holds a " + KindName(found->second.which()) + " value, expected " +
                            KindName(entry.second.which()) + "; default used.");
            found->second = entry.second;
        }
    }
    for (const Floor& floor : floors) {
        // Indexing adds a missing key as unsigned 0, which is below the minimum of 20001 and so
        // becomes the replacement. For a value of another kind, get returns null.
        SettingsValue& value = map[floor.key];
        const uint64_t* number = boost::get<uint64_t>(&value);
        if (number != nullptr && *number < floor.minimum)
            value = floor.replacement;
    }
}

std::string SettingsArchive::SaveTo(const std::string& path, const SettingsMap& map) const {
    namespace fs = boost::filesystem;
    std::string text;
    try {
        // The text is complete before the lock is taken or a file is touched, so a serialisation
        // failure leaves the disk unchanged.
        text = WriteSettingsArchive(map);
    } catch (const std::exception& e) {
        return e.what();
    }

    std::lock_guard<std::mutex> lock(saveMutex);
    boost::system::error_code ec;
    const fs::path target(path);
    // Each percent sign becomes a random hex digit, as in IfReg.ini.1a2b3c4d.tmp. Sharing the
    // target's folder keeps the rename within one file system.
    const fs::path temporary =
        target.parent_path() / fs::unique_path(target.filename().string() + ".%%%%%%%%.tmp", ec);
    if (ec)
        return ec.message();
    {
        std::ofstream file(temporary.string(), std::ios::binary | std::ios::trunc);
        if (!file)
            return std::string(); // the folder cannot take the file
        file.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Closing flushes the buffered bytes, so a late write error shows in the check below, and
        // the file is no longer open when it is renamed.
        file.close();
        if (file.fail()) {
            fs::remove(temporary, ec);
            return "Error writing settings file " + path + ".";
        }
    }
    fs::rename(temporary, target, ec);
    if (ec) {
        // The message is built first because remove overwrites ec.
        const std::string message = "Error replacing settings file " + path + ": " + ec.message();
        fs::remove(temporary, ec);
        return message;
    }
    return std::string();
}

} // namespace GenTL
