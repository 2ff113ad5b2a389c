// The configuration store: values written and read back, names without letter case, the file's
// own syntax, and files that must not be damaged.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <sstream>

#include "platform/ConfigStore.h"
#include "platform/Settings.h"
#include "platform/sim/SimPlatform.h"

namespace tp = tess::platform;
namespace cfg = tess::platform::config;
using tp::Hive;

namespace {

// The trailing separator is not part of the key: the store writes the section for this path
// without it, so calls with this constant also check that it is dropped.
constexpr const char* kTessKey = "Software\\Quillory, Inc.\\Tessarine\\";
constexpr const char* kOverride = "DisableDriverHandshakeExpiryDate_YYYYMMDD";

// Copies the stream buffer whole, so blanks and line ends survive and the exact comparisons below
// hold. A file that cannot be opened gives an empty string.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each test gets a fresh fixture object, so iso_ sets up separate settings before the body runs
// and nothing stored by one test reaches the next. Tests go through the store's functions, and
// touch the file itself only to plant text or to check what was written.
class ConfigStoreTest : public ::testing::Test {
protected:
    // The temporary stream replaces the old content and closes at the end of the statement, so the
    // text is on disk before the next store call reads it.
    void WriteFile(const std::string& text) { std::ofstream(tp::RegistryFilePath()) << text; }
    tp::sim::IsolatedSettings iso_;
};

}  // namespace

TEST_F(ConfigStoreTest, ValuesRoundTripAndNamesIgnoreLetterCase) {
    // A value that was never written gives an empty optional, which stays distinct from a stored
    // 0.
    EXPECT_FALSE(cfg::ReadDword(Hive::LocalMachine, kTessKey, kOverride).has_value());
    ASSERT_TRUE(cfg::WriteDword(Hive::LocalMachine, kTessKey, kOverride, 20250131u));
    // Written under "SOFTWARE" and read below under "Software", so the key's letter case differs
    // between the two calls as well as the value's name.
    ASSERT_TRUE(cfg::WriteString(Hive::LocalMachine, "SOFTWARE\\Quillory, Inc.\\Ombrelight2", "InstallDir",
                                 "/opt/ombre light2/"));
    ASSERT_TRUE(cfg::WriteDword(Hive::CurrentUser, "Software\\Quillory, Inc.\\Ombrelight2\\Settings\\",
                                "IdleStateReserved", 0xFFFFFFFFu));

    // Differs from the written form in the case of key and name and in the missing trailing
    // separator, yet must find the same entry.
    EXPECT_EQ(cfg::ReadDword(Hive::LocalMachine, "software\\quillory, inc.\\TESSARINE", "disabledriverhandshakeexpirydate_yyyymmdd"),
              20250131u);
    // A separator before the path is ignored just as one after it is.
    EXPECT_EQ(cfg::ReadString(Hive::LocalMachine, "\\Software\\Quillory, Inc.\\Ombrelight2\\", "installdir"),
              "/opt/ombre light2/");
    // The largest 32-bit value comes back whole, so it cannot double as a mark for "not found".
    EXPECT_EQ(cfg::ReadDword(Hive::CurrentUser, "Software\\Quillory, Inc.\\Ombrelight2\\Settings", "IdleStateReserved"),
              0xFFFFFFFFu);
    // Hives are apart, and a value of the other type is not there.
    EXPECT_FALSE(cfg::ReadDword(Hive::CurrentUser, kTessKey, kOverride).has_value());
    EXPECT_FALSE(cfg::ReadString(Hive::LocalMachine, kTessKey, kOverride).has_value());
    EXPECT_FALSE(cfg::ReadDword(Hive::LocalMachine, "Software\\Quillory, Inc.\\Ombrelight2", "InstallDir").has_value());

    // Overwriting keeps one entry; the file holds the documented syntax.
    ASSERT_TRUE(cfg::WriteDword(Hive::LocalMachine, kTessKey, "disabledriverhandshakeexpirydate_YYYYMMDD", 7u));
    EXPECT_EQ(cfg::ReadDword(Hive::LocalMachine, kTessKey, kOverride), 7u);
    // The first spelling of key and name stays in the file although the last write used another,
    // and the number is written in decimal. The search text joins the section line to the value
    // line, so 7 must have replaced 20250131 in place.
    const std::string text = ReadAll(tp::RegistryFilePath());
    EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\Software\\Quillory, Inc.\\Tessarine]\n"
                        "DisableDriverHandshakeExpiryDate_YYYYMMDD=dword:7\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("InstallDir=sz:/opt/ombre light2/\n"), std::string::npos) << text;
}

TEST_F(ConfigStoreTest, HandWrittenValuesAreCheckedBeforeUse) {
    // Each line tries one rule of number syntax. The whole file still parses, so a value that
    // cannot be used costs only itself and its neighbours stay readable.
    WriteFile("; a comment\n# another\n[HKEY_LOCAL_MACHINE\\Software\\T]\n"
              "dec=dword:20250131\nhex=dword:0x1F\nHEXUP=dword:0XABCDEF01\nmax=dword:4294967295\n"
              "over=dword:4294967296\nneg=dword:-1\nempty=dword:\njunk=dword:12abc\nhexjunk=dword:0x1G\n"
              "text=sz:  padded  \nuntyped=20250131\nlonghex=dword:0x100000000\n");
    // An empty optional means the read must give nothing. 4294967295 is the last number that fits;
    // 4294967296 and 0x100000000 are one past it and must not wrap to 0. Trailing letters spoil
    // the whole number, so "12abc" is not read as 12, while 0x1F gives 31.
    const struct {
        const char* name;
        std::optional<uint32_t> value;
    } cases[] = {{"dec", 20250131u}, {"hex", 31u},           {"hexup", 0xABCDEF01u},  {"max", 0xFFFFFFFFu},
                 {"over", {}},       {"neg", {}},            {"empty", {}},           {"junk", {}},
                 {"hexjunk", {}},    {"text", {}},           {"untyped", {}},         {"longhex", {}},
                 {"missing", {}}};
    for (const auto& c : cases) {
        EXPECT_EQ(cfg::ReadDword(Hive::LocalMachine, "Software\\T", c.name), c.value) << c.name;
    }
    // The blanks around the text are dropped on reading. The same entry gave no number above
    // because its type is sz.
    EXPECT_EQ(cfg::ReadString(Hive::LocalMachine, "Software\\T", "text"), "padded");
}

TEST_F(ConfigStoreTest, KeysSubKeysAndDeletion) {
    EXPECT_FALSE(cfg::KeyExists(Hive::LocalMachine, "Software\\Empty"));
    // A key can exist without values, so an empty section has to survive in the file.
    ASSERT_TRUE(cfg::CreateKey(Hive::LocalMachine, "Software\\Empty"));
    EXPECT_TRUE(cfg::KeyExists(Hive::LocalMachine, "software\\empty\\"));

    const std::string cls = "SYSTEM\\CurrentControlSet\\Control\\Class\\{361A40FB-DC46-4ED9-BFF4-068E83D5C8AF}";
    // No section is ever written for cls itself; it exists only through the longer paths stored
    // here.
    ASSERT_TRUE(cfg::WriteString(Hive::LocalMachine, cls + "\\0000", "InfSection", "KDX1394b_DDI"));
    ASSERT_TRUE(cfg::WriteString(Hive::LocalMachine, cls + "\\0001", "InfSection", "Other"));
    ASSERT_TRUE(cfg::WriteDword(Hive::LocalMachine, cls + "\\0000\\Parameters", "DisableBufferRecycling", 1));
    EXPECT_TRUE(cfg::KeyExists(Hive::LocalMachine, cls));  // only keys below it are in the file
    // Only the next path component is listed, and once: "0000" begins two stored paths but appears
    // a single time, and "Parameters" shows up only when asked for one level down.
    EXPECT_EQ(cfg::SubKeys(Hive::LocalMachine, cls), (std::vector<std::string>{"0000", "0001"}));
    EXPECT_EQ(cfg::SubKeys(Hive::LocalMachine, cls + "\\0000"), (std::vector<std::string>{"Parameters"}));
    EXPECT_TRUE(cfg::SubKeys(Hive::CurrentUser, cls).empty());
    // A key named like the start of another is not its parent.
    EXPECT_FALSE(cfg::KeyExists(Hive::LocalMachine, cls + "\\000"));

    ASSERT_TRUE(cfg::WriteDword(Hive::CurrentUser, "Software\\S", "IdleStateReserved", 3));
    // The result tells whether something was removed: true here, though the name's case differs,
    // and false for the repeat below because the entry is gone.
    EXPECT_TRUE(cfg::DeleteValue(Hive::CurrentUser, "Software\\S", "idlestatereserved"));
    EXPECT_FALSE(cfg::DeleteValue(Hive::CurrentUser, "Software\\S", "IdleStateReserved"));
    EXPECT_FALSE(cfg::ReadDword(Hive::CurrentUser, "Software\\S", "IdleStateReserved").has_value());
    EXPECT_TRUE(cfg::KeyExists(Hive::CurrentUser, "Software\\S"));  // the key outlives its last value
}

// A hand-written section name with a trailing or doubled "\" names the same key as the plain
// path: its values read, the key exists and is listed once, and a write goes into that section.
TEST_F(ConfigStoreTest, HandWrittenSectionNamesWithExtraSeparatorsNameTheirKey) {
    // One section has a trailing separator and the other a doubled one after the hive name;
    // lookups must reduce both to the plain path.
    WriteFile("[HKEY_LOCAL_MACHINE\\Software\\T\\]\nv=dword:1\n"
              "[HKEY_LOCAL_MACHINE\\\\Software\\U]\nw=dword:2\n");
    EXPECT_EQ(cfg::ReadDword(Hive::LocalMachine, "Software\\T", "v"), std::optional<uint32_t>(1));
    EXPECT_EQ(cfg::ReadDword(Hive::LocalMachine, "Software\\U", "w"), std::optional<uint32_t>(2));
    EXPECT_TRUE(cfg::KeyExists(Hive::LocalMachine, "Software\\T"));
    EXPECT_EQ(cfg::SubKeys(Hive::LocalMachine, "Software"), (std::vector<std::string>{"T", "U"}));

    // Adds a section below T spelled the plain way. If the two spellings of T were compared as
    // text, T would be listed twice in the next check.
    ASSERT_TRUE(cfg::WriteDword(Hive::LocalMachine, "Software\\T\\Sub", "x", 3));
    EXPECT_EQ(cfg::SubKeys(Hive::LocalMachine, "Software"), (std::vector<std::string>{"T", "U"}));
    EXPECT_EQ(cfg::SubKeys(Hive::LocalMachine, "Software\\T"), (std::vector<std::string>{"Sub"}));
    ASSERT_TRUE(cfg::WriteDword(Hive::LocalMachine, "Software\\T", "v2", 4));
    const std::string text = ReadAll(tp::RegistryFilePath());
    // The new value follows the old one under the section line as it was written by hand, so a
    // write keeps the spelling it finds. A second section in plain spelling would split one key in
    // two, which the next check rules out.
    EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\Software\\T\\]\nv=dword:1\nv2=dword:4\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("[HKEY_LOCAL_MACHINE\\Software\\T]"), std::string::npos) << text;
}

TEST_F(ConfigStoreTest, UnwritableNamesAndTextsAreRefused) {
    // An equals sign ends the name in the file's syntax, so "a=b" could not be read back as one
    // name. A "]" in a key or a line break in a text would likewise change how the line is split.
    EXPECT_FALSE(cfg::WriteDword(Hive::LocalMachine, "Software\\T", "a=b", 1));
    EXPECT_FALSE(cfg::WriteDword(Hive::LocalMachine, "Software\\T", "", 1));
    EXPECT_FALSE(cfg::WriteDword(Hive::LocalMachine, "Software\\T", "@", 1));
    EXPECT_FALSE(cfg::WriteDword(Hive::LocalMachine, "Software\\T]x", "v", 1));
    EXPECT_FALSE(cfg::WriteString(Hive::LocalMachine, "Software\\T", "v", "two\nlines"));
    // A refused write leaves nothing behind, not even the empty key it would have needed.
    EXPECT_FALSE(cfg::KeyExists(Hive::LocalMachine, "Software\\T"));
}

// The file's reader trims blanks (space, tab, vertical tab, form feed) from both ends of section
// and value names: a write whose name would be trimmed is refused, never taken and then lost.
TEST_F(ConfigStoreTest, EveryWriteThatSucceedsReadsBack) {
    struct Case {
        const char* key;
        const char* name;
        bool refused;
    } cases[] = {
        {"Software\\T", "plain", false},
        {"Software\\T", "in\vside", false},
        {"Software\\T", "\vleading", true},
        {"Software\\T", "trailing\f", true},
        {"Software\\T", " blank", true},
        {"Software\\T ", "v", true},
        {"Software\\T\v", "v", true},
        {"Software\\ T", "v", false},
        {"Software\\T\\", "v2", false},
    };
    // The rows share one file, but each accepted row has a key and name pair of its own, so a
    // value left by an earlier row cannot satisfy the read.
    for (const Case& c : cases) {
        const bool wrote = cfg::WriteDword(Hive::LocalMachine, c.key, c.name, 77);
        EXPECT_EQ(wrote, !c.refused) << c.key << " / " << c.name;
        if (wrote) {
            EXPECT_EQ(cfg::ReadDword(Hive::LocalMachine, c.key, c.name), std::optional<uint32_t>(77)) << c.key << " / " << c.name;
        }
    }
}

TEST_F(ConfigStoreTest, AFileThatDoesNotParseIsNeverOverwritten) {
    // The same name twice under one key makes the whole file invalid; neither 1 nor 2 is picked.
    const std::string broken = "[HKEY_LOCAL_MACHINE\\Software\\T]\nv=dword:1\nv=dword:2\n";
    WriteFile(broken);
    EXPECT_FALSE(cfg::ReadDword(Hive::LocalMachine, "Software\\T", "v").has_value());
    // The new name and the new key do not clash with anything, but both calls must fail because a
    // rewrite would start from content the store could not read.
    EXPECT_FALSE(cfg::WriteDword(Hive::LocalMachine, "Software\\T", "w", 3));
    EXPECT_FALSE(cfg::CreateKey(Hive::LocalMachine, "Software\\U"));
    EXPECT_EQ(ReadAll(tp::RegistryFilePath()), broken);

    // One line without an equals sign is enough to reject the file.
    WriteFile("no equals sign here\n");
    EXPECT_FALSE(cfg::KeyExists(Hive::LocalMachine, "Software\\T"));
}

// Lines of values before the first section belong to no key: such a file is not the store's, and a
// write that rewrote it would turn those lines into sections (two of them here read back as one
// name, which no reader takes).
TEST_F(ConfigStoreTest, ValuesOutsideEveryKeyMakeTheFileUnusable) {
    const std::string texts[] = {
        "A=dword:1\n[HKEY_LOCAL_MACHINE\\Software\\T]\nv=dword:2\n",
        "A]x=\nA]y=\n[HKEY_LOCAL_MACHINE\\Software\\T]\nv=dword:2\n",
    };
    for (const std::string& text : texts) {
        WriteFile(text);
        // The section for T is well formed in both texts, yet neither reading nor writing may use
        // it: the stray lines disqualify the file as a whole.
        EXPECT_FALSE(cfg::WriteDword(Hive::LocalMachine, "Software\\T", "w", 3)) << text;
        EXPECT_EQ(ReadAll(tp::RegistryFilePath()), text);
        EXPECT_FALSE(cfg::ReadDword(Hive::LocalMachine, "Software\\T", "v").has_value()) << text;
    }
}

TEST_F(ConfigStoreTest, AMissingStoreFolderIsCreatedOnWrite) {
    // Two folder levels are missing, so creating just the last one would not be enough.
    const std::string path = iso_.Root() + "/deeper/store/registry.ini";
    setenv(tp::kEnvRegistryFile, path.c_str(), 1);
    // Reading from a missing store gives no value, the same as a missing entry.
    EXPECT_FALSE(cfg::ReadDword(Hive::LocalMachine, "Software\\T", "v").has_value());
    ASSERT_TRUE(cfg::WriteDword(Hive::LocalMachine, "Software\\T", "v", 9));
    EXPECT_TRUE(boost::filesystem::exists(path));
    EXPECT_EQ(cfg::ReadDword(Hive::LocalMachine, "Software\\T", "v"), 9u);
}
