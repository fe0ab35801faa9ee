/*
 * Exercises the registry calls against hive files in a fresh temporary directory, checking both
 * what the calls return and the text of machine.reg and user.reg. The fixture points
 * ZV_REGISTRY_DIR at that directory before a test makes its first call, and it closes the
 * collected handles before it removes the directory. Tests typically change a hive one way and
 * look at it another way: through a second handle, in the raw file, or after another process or a
 * plain file write has changed it. Refused changes are checked twice, by their error code and by
 * the file staying as it was.
 */
#include "zv/platform/registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zv::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// String data in the registry counts its terminating zero, so bytesOf("b") is 2 bytes long.
// Passing false builds a string stored without one.
Bytes bytesOf(std::string_view s, bool nul = true) {
    Bytes b(s.begin(), s.end());
    if (nul) b.push_back(0);
    return b;
}

// Lowest byte first, whatever the host's order: 10 becomes 0a 00 00 00.
Bytes dwordBytes(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

// A file that cannot be opened reads as an empty string, so the comparison in the test fails
// instead of throwing.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Truncates and refills the same file, so an existing one keeps its inode. The stream closes on
// return, which puts the whole text in place before the next registry call.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

class RegistryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zvreg-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        setenv("ZV_REGISTRY_DIR", m_dir.c_str(), 1);
        // A value inherited from the shell would make every write to the machine hive fail.
        unsetenv("ZV_REGISTRY_HKLM_READONLY");
    }
    void TearDown() override {
        // A test may have closed some of these itself; the second close then just returns
        // ERROR_INVALID_HANDLE, which is ignored here.
        for (HKEY k : m_open) regCloseKey(k);
        unsetenv("ZV_REGISTRY_DIR");
        unsetenv("ZV_REGISTRY_HKLM_READONLY");
        std::filesystem::remove_all(m_dir);
    }

    // Uses EXPECT because the ASSERT macros need a function that returns void. After a failure the
    // test goes on with whatever handle the call left in k.
    HKEY create(HKEY root, const char* path, std::uint32_t access = KEY_ALL_ACCESS) {
        HKEY k{};
        EXPECT_EQ(regCreateKey(root, path, access, &k), ERROR_SUCCESS) << path;
        m_open.push_back(k);
        return k;
    }

    // Asks for the size with a null buffer first, then fetches the data into a buffer of just that
    // size. If the first call fails, its code is returned and out keeps its old content, so check
    // the result before using out.
    long query(HKEY k, const char* name, std::uint32_t& type, Bytes& out) {
        std::uint32_t size = 0;
        long rc = regQueryValue(k, name, &type, nullptr, &size);
        if (rc != ERROR_SUCCESS) return rc;
        // The filler makes bytes that the call reports but never writes stand out in a comparison.
        out.assign(size, 0xEE);
        rc = regQueryValue(k, name, &type, out.data(), &size);
        out.resize(size);
        return rc;
    }

    std::string machineFile() const { return m_dir + "/machine.reg"; }
    std::string userFile() const { return m_dir + "/user.reg"; }

    std::string m_dir;
    std::vector<HKEY> m_open;
};

TEST_F(RegistryTest, ValueTypesRoundTripThroughTheFileFormat) {
    struct Case {
        const char* name;
        std::uint32_t type;
        Bytes data;
        const char* line;  // as it must stand in the file
    };
    // Multiplying by 7 and cutting to a byte wraps (37 * 7 = 259 gives 3) but repeats no byte
    // within 100 entries, so a lost or swapped byte shows.
    Bytes long100(100);
    for (int i = 0; i < 100; ++i) long100[i] = static_cast<std::uint8_t>(i * 7);
    // Text is quoted only if it ends in its zero and has no line break; otherwise it is written as
    // hex(1). A REG_DWORD that is not 4 bytes long falls back to hex(4) in the same way, so odd
    // data survives unchanged. The number in brackets is the type in hexadecimal, and plain hex:
    // stands for REG_BINARY. The Long entry gives only the start of its text: 11 characters, 22
    // bytes of 3 characters each and the backslash make 78, and a 23rd byte would make 81.
    const Case cases[] = {
        {"Text", REG_SZ, bytesOf("plain text"), "\"Text\"=\"plain text\"\n"},
        {"Path", REG_SZ, bytesOf("C:\\dir \"x\""), "\"Path\"=\"C:\\\\dir \\\"x\\\"\"\n"},
        {"Empty", REG_SZ, bytesOf(""), "\"Empty\"=\"\"\n"},
        {"Utf8", REG_SZ,
         bytesOf("Gr\xC3\xBC\xC3\x9F"
                 "e"),
         "\"Utf8\"=\"Gr\xC3\xBC\xC3\x9F"
         "e\"\n"},
        {"Lines", REG_SZ, bytesOf("a\nb"), "\"Lines\"=hex(1):61,0a,62,00\n"},
        {"NoNul", REG_SZ, bytesOf("ab", false), "\"NoNul\"=hex(1):61,62\n"},
        {"Expand", REG_EXPAND_SZ, bytesOf("%H%"), "\"Expand\"=hex(2):25,48,25,00\n"},
        {"Multi", REG_MULTI_SZ, Bytes{'a', 0, 'b', 0, 0}, "\"Multi\"=hex(7):61,00,62,00,00\n"},
        {"Dword", REG_DWORD, dwordBytes(10), "\"Dword\"=dword:0000000a\n"},
        {"DwordMax", REG_DWORD, dwordBytes(0xFFFFFFFF), "\"DwordMax\"=dword:ffffffff\n"},
        {"ShortDword", REG_DWORD, Bytes{1, 2, 3}, "\"ShortDword\"=hex(4):01,02,03\n"},
        {"Bin", REG_BINARY, Bytes{0x00, 0xFF, 0x10}, "\"Bin\"=hex:00,ff,10\n"},
        {"NoBytes", REG_BINARY, Bytes{}, "\"NoBytes\"=hex:\n"},
        {"Long", REG_BINARY, long100,
         "\"Long\"=hex:00,07,0e,15,1c,23,2a,31,38,3f,46,4d,54,"
         "5b,62,69,70,77,7e,85,8c,93,\\\n  9a,a1,"},
        {"Qword", REG_QWORD, Bytes{1, 0, 0, 0, 0, 0, 0, 0},
         "\"Qword\"=hex(b):01,00,00,00,00,"
         "00,00,00\n"},
        {"", REG_SZ, bytesOf("dflt"), "\n@=\"dflt\"\n"},
        {"q\"uo\\te", REG_DWORD, dwordBytes(1), "\"q\\\"uo\\\\te\"=dword:00000001\n"},
    };
    HKEY k = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Types");
    // All values are stored before the file is read, so the check also shows that later writes
    // leave earlier values alone.
    for (const Case& c : cases) {
        ASSERT_EQ(regSetValue(k, c.name, c.type, c.data.data(),
                              static_cast<std::uint32_t>(c.data.size())),
                  ERROR_SUCCESS)
            << c.name;
    }
    const std::string text = readFile(machineFile());
    // rfind with position 0 can match only at the start of the text, so this is a test of the
    // prefix.
    EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE]\n", 0), 0u);
    EXPECT_NE(text.find("\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Types]\n"), std::string::npos);
    for (const Case& c : cases) {
        EXPECT_NE(text.find(c.line), std::string::npos) << c.line << "\nin:\n" << text;
        std::uint32_t type = 0;
        Bytes back;
        ASSERT_EQ(query(k, c.name, type, back), ERROR_SUCCESS) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        EXPECT_EQ(back, c.data) << c.name;
    }
    std::istringstream lines(text);
    // Holds the wrapped hex lines to 80 columns, the line break not counted.
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
}

TEST_F(RegistryTest, QueryNegotiatesTheBufferSize) {
    HKEY k = create(HKEY_CURRENT_USER, "S");
    const Bytes value = bytesOf("twelve chars");
    // 12 characters and the terminating zero make 13 bytes.
    ASSERT_EQ(regSetValue(k, "V", REG_SZ, value.data(), 13), ERROR_SUCCESS);

    std::uint32_t type = 0, size = 0;
    EXPECT_EQ(regQueryValue(k, "V", &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 13u);
    EXPECT_EQ(type, REG_SZ);

    std::uint8_t buf[20];
    std::memset(buf, 0xAA, sizeof buf);
    // One byte short: the call must fail, report the 13 bytes it needs and leave the buffer alone.
    size = 12;
    EXPECT_EQ(regQueryValue(k, "V", &type, buf, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 13u);
    EXPECT_EQ(buf[0], 0xAA) << "nothing is copied into a buffer that is too small";

    size = 13;
    EXPECT_EQ(regQueryValue(k, "V", nullptr, buf, &size), ERROR_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<char*>(buf), "twelve chars");
    // Without a size the call cannot know how much the buffer holds, so it refuses.
    EXPECT_EQ(regQueryValue(k, "V", nullptr, buf, nullptr), ERROR_INVALID_PARAMETER);

    // The same for enumeration: the name and the data buffers each report what they need.
    char name[1];
    // The capacity given for a name includes its terminating zero, but the length reported does
    // not. One byte is thus too small for V although 1 comes back; a caller needs room for one
    // more than the reported length.
    std::uint32_t nameSize = sizeof name, dataSize = sizeof buf;
    EXPECT_EQ(regEnumValue(k, 0, name, &nameSize, &type, buf, &dataSize), ERROR_MORE_DATA);
    EXPECT_EQ(nameSize, 1u);
    char name2[8];
    nameSize = sizeof name2;
    // The data buffer alone is too small now: the name is still delivered in full, and dataSize
    // tells the 13 bytes needed.
    dataSize = 4;
    EXPECT_EQ(regEnumValue(k, 0, name2, &nameSize, &type, buf, &dataSize), ERROR_MORE_DATA);
    EXPECT_EQ(dataSize, 13u);
    EXPECT_STREQ(name2, "V");
    EXPECT_EQ(nameSize, 1u);
}

TEST_F(RegistryTest, EnumeratesSubkeysInNameOrderAndValuesInCreationOrder) {
    HKEY k = create(HKEY_CURRENT_USER, "E");
    // Created in the order b, A, c, so a list in creation order would differ from the sorted one.
    // The path c\deep creates c on the way, and only c is a direct subkey of E.
    for (const char* sub : {"b", "A", "c\\deep"}) create(k, sub);
    const std::uint32_t one = 1;
    for (const char* v : {"zeta", "Alpha", "mid"}) {
        ASSERT_EQ(regSetValue(k, v, REG_DWORD, reinterpret_cast<const std::uint8_t*>(&one), 4),
                  ERROR_SUCCESS);
    }
    std::vector<std::string> keys, values;
    char name[64];
    for (std::uint32_t i = 0;; ++i) {
        // n is the capacity on the way in and the length on the way out; without the reset, a
        // short name would shrink the buffer offered to the next call.
        std::uint32_t n = sizeof name;
        const long rc = regEnumKey(k, i, name, &n);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(rc, ERROR_SUCCESS);
        keys.emplace_back(name, n);
    }
    for (std::uint32_t i = 0;; ++i) {
        std::uint32_t n = sizeof name;
        const long rc = regEnumValue(k, i, name, &n, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(rc, ERROR_SUCCESS);
        values.emplace_back(name, n);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"A", "b", "c"}));
    EXPECT_EQ(values, (std::vector<std::string>{"zeta", "Alpha", "mid"}));

    std::uint32_t subKeys = 0, maxSub = 0, count = 0, maxName = 0, maxData = 0;
    // Lengths of names leave out the terminating zero: the longest value name, Alpha, counts 5,
    // and each subkey name counts 1.
    ASSERT_EQ(regQueryInfoKey(k, &subKeys, &maxSub, &count, &maxName, &maxData), ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 3u);
    EXPECT_EQ(maxSub, 1u);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(maxName, 5u);
    EXPECT_EQ(maxData, 4u);
}

TEST_F(RegistryTest, NamesIgnoreCaseAndKeepTheirFirstSpelling) {
    HKEY k = create(HKEY_LOCAL_MACHINE, "Software\\Zorva");
    const Bytes v1 = dwordBytes(1), v2 = dwordBytes(2);
    ASSERT_EQ(regSetValue(k, "LogLevel", REG_DWORD, v1.data(), 4), ERROR_SUCCESS);
    HKEY again{};
    // Another spelling of the path must lead to the same key, so both handles change one set of
    // values.
    ASSERT_EQ(regOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\ZORVA", KEY_ALL_ACCESS, &again),
              ERROR_SUCCESS);
    m_open.push_back(again);
    ASSERT_EQ(regSetValue(again, "LOGLEVEL", REG_DWORD, v2.data(), 4), ERROR_SUCCESS);

    std::uint32_t type = 0;
    Bytes back;
    ASSERT_EQ(query(k, "loglevel", type, back), ERROR_SUCCESS);
    EXPECT_EQ(back, v2);
    std::uint32_t count = 0;
    // The second write replaced LogLevel instead of adding LOGLEVEL beside it.
    ASSERT_EQ(regQueryInfoKey(k, nullptr, nullptr, &count, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(count, 1u);
    const std::string text = readFile(machineFile());
    // Key and value keep the spelling of their creation, while the data is that of the last write.
    EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\Software\\Zorva]\n\"LogLevel\"=dword:00000002"),
              std::string::npos)
        << text;
}

TEST_F(RegistryTest, DeletesValuesKeysAndTrees) {
    HKEY k = create(HKEY_CURRENT_USER, "D");
    // Creates tree as well, which gives the test a key that has a subkey.
    HKEY leaf = create(k, "tree\\leaf");
    const Bytes v = dwordBytes(5);
    ASSERT_EQ(regSetValue(k, "x", REG_DWORD, v.data(), 4), ERROR_SUCCESS);
    ASSERT_EQ(regSetValue(leaf, "y", REG_DWORD, v.data(), 4), ERROR_SUCCESS);

    EXPECT_EQ(regDeleteValue(k, "X"), ERROR_SUCCESS);
    // With every output null, the call only tells whether the value exists.
    EXPECT_EQ(regQueryValue(k, "x", nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(regDeleteValue(k, "x"), ERROR_FILE_NOT_FOUND);

    EXPECT_EQ(regDeleteKey(k, "tree"), ERROR_ACCESS_DENIED) << "a key with subkeys stays";
    EXPECT_EQ(regDeleteKey(k, "nothing"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(regDeleteTree(k, "tree"), ERROR_SUCCESS);
    HKEY gone{};
    EXPECT_EQ(regOpenKey(k, "tree", KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
    // The handle itself is still open, so the code is ERROR_KEY_DELETED and not
    // ERROR_INVALID_HANDLE. The write that follows must not bring the key back either.
    EXPECT_EQ(regQueryValue(leaf, "y", nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
    EXPECT_EQ(regSetValue(leaf, "y", REG_DWORD, v.data(), 4), ERROR_KEY_DELETED);

    create(k, "a\\b");
    ASSERT_EQ(regSetValue(k, "z", REG_DWORD, v.data(), 4), ERROR_SUCCESS);
    // A null path empties the key but keeps it, so k can still be queried below.
    EXPECT_EQ(regDeleteTree(k, nullptr), ERROR_SUCCESS);
    // Starting from 9 shows that the call really stores the zeros.
    std::uint32_t subKeys = 9, values = 9;
    ASSERT_EQ(regQueryInfoKey(k, &subKeys, nullptr, &values, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 0u);
    EXPECT_EQ(values, 0u);
    EXPECT_EQ(regDeleteKey(k, "a\\b"), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, CopiesATreeAcrossHivesReplacingAndKeeping) {
    HKEY src = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Src");
    HKEY srcSub = create(src, "Sub\\Deeper");
    const Bytes one = dwordBytes(1), two = dwordBytes(2), seven = dwordBytes(7);
    ASSERT_EQ(regSetValue(src, "A", REG_DWORD, one.data(), 4), ERROR_SUCCESS);
    ASSERT_EQ(regSetValue(src, "B", REG_SZ, bytesOf("b").data(), 2), ERROR_SUCCESS);
    ASSERT_EQ(regSetValue(srcSub, "C", REG_DWORD, two.data(), 4), ERROR_SUCCESS);

    HKEY dst = create(HKEY_CURRENT_USER, "SOFTWARE\\Dst");
    // Spelled in lower case so that the copied A has to replace it by a match that ignores case;
    // Own has no counterpart in the source and must survive.
    ASSERT_EQ(regSetValue(dst, "a", REG_DWORD, seven.data(), 4), ERROR_SUCCESS);
    ASSERT_EQ(regSetValue(dst, "Own", REG_DWORD, seven.data(), 4), ERROR_SUCCESS);

    // The source lies in machine.reg and the target in user.reg, so the copy crosses from one file
    // to the other.
    ASSERT_EQ(regCopyTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\Src", dst), ERROR_SUCCESS);
    std::uint32_t type = 0;
    Bytes back;
    ASSERT_EQ(query(dst, "A", type, back), ERROR_SUCCESS);
    EXPECT_EQ(back, one) << "a copy replaces values of the same name";
    ASSERT_EQ(query(dst, "Own", type, back), ERROR_SUCCESS);
    EXPECT_EQ(back, seven);
    ASSERT_EQ(query(dst, "B", type, back), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    HKEY deeper{};
    ASSERT_EQ(regOpenKey(dst, "sub\\deeper", KEY_READ, &deeper), ERROR_SUCCESS);
    m_open.push_back(deeper);
    ASSERT_EQ(query(deeper, "C", type, back), ERROR_SUCCESS);
    EXPECT_EQ(back, two);

    EXPECT_EQ(regCopyTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\Missing", dst), ERROR_FILE_NOT_FOUND);
    // The access belongs to the handle, not to the key: dst could be written to, but this second
    // handle on the same key cannot.
    HKEY readOnly = create(HKEY_CURRENT_USER, "SOFTWARE\\Dst", KEY_READ);
    EXPECT_EQ(regCopyTree(src, nullptr, readOnly), ERROR_ACCESS_DENIED);
}

TEST_F(RegistryTest, ReportsErrorCodes) {
    // Four handles on one key differ only in their access or in being closed, so the codes below
    // come from the handle and not from the key.
    HKEY k = create(HKEY_CURRENT_USER, "Err");
    HKEY readKey = create(HKEY_CURRENT_USER, "Err", KEY_READ);
    HKEY writeKey = create(HKEY_CURRENT_USER, "Err", KEY_WRITE);
    HKEY closed = create(HKEY_CURRENT_USER, "Err");
    ASSERT_EQ(regCloseKey(closed), ERROR_SUCCESS);
    const Bytes v = dwordBytes(1);
    HKEY out{};

    EXPECT_EQ(regQueryValue(HKEY{12345}, "x", nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
    EXPECT_EQ(regQueryValue(closed, "x", nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
    EXPECT_EQ(regCloseKey(closed), ERROR_INVALID_HANDLE);
    EXPECT_EQ(regOpenKey(HKEY{}, "x", KEY_READ, &out), ERROR_INVALID_HANDLE);
    EXPECT_EQ(regOpenKey(k, "missing", KEY_READ, &out), ERROR_FILE_NOT_FOUND);
    // After a failed open the caller holds the null handle.
    EXPECT_EQ(out, HKEY{});
    EXPECT_EQ(regQueryValue(k, "missing", nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
    // The doubled backslash leaves an empty name between a and b; a leading backslash does the
    // same at the front. Both are errors in the path, not missing keys.
    EXPECT_EQ(regOpenKey(k, "a\\\\b", KEY_READ, &out), ERROR_BAD_PATHNAME);
    EXPECT_EQ(regCreateKey(k, "\\lead", KEY_READ, &out), ERROR_BAD_PATHNAME);
    // One byte more than the longest key name, 255.
    EXPECT_EQ(regCreateKey(k, std::string(256, 'n').c_str(), KEY_READ, &out),
              ERROR_INVALID_PARAMETER);
    // A value and its name share one line of the hive text, so a name with a line break is
    // refused.
    EXPECT_EQ(regSetValue(k, "bad\nname", REG_DWORD, v.data(), 4), ERROR_INVALID_PARAMETER);
    // v holds only 4 bytes, so the call has to refuse the claimed size before it reads any data.
    EXPECT_EQ(regSetValue(k, "big", REG_BINARY, v.data(), kRegMaxValueSize + 1),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(regSetValue(readKey, "x", REG_DWORD, v.data(), 4), ERROR_ACCESS_DENIED);
    EXPECT_EQ(regDeleteValue(readKey, "x"), ERROR_ACCESS_DENIED);
    // KEY_WRITE does not include the right to read.
    EXPECT_EQ(regQueryValue(writeKey, "x", nullptr, nullptr, nullptr), ERROR_ACCESS_DENIED);
    EXPECT_EQ(regEnumKey(writeKey, 0, nullptr, nullptr), ERROR_ACCESS_DENIED);
    EXPECT_EQ(regCreateKey(readKey, "child", KEY_READ, &out), ERROR_ACCESS_DENIED)
        << "a key opened for reading makes no subkeys";
}

// Repeats one name, joined by backslashes: 3 levels of k give k\k\k. The loop starts at 1 because
// the first name is already in place.
std::string deepPath(std::size_t levels, const std::string& name) {
    std::string path = name;
    for (std::size_t i = 1; i < levels; ++i) path += "\\" + name;
    return path;
}

TEST_F(RegistryTest, KeysAreAtMost512LevelsDeepWithNamesOfAtMost255Bytes) {
    HKEY out{};
    const std::string deepest = deepPath(kRegMaxKeyDepth, "k");
    HKEY bottom = create(HKEY_CURRENT_USER, deepest.c_str());
    EXPECT_EQ(regCreateKey(HKEY_CURRENT_USER, deepPath(kRegMaxKeyDepth + 1, "k").c_str(),
                           KEY_ALL_ACCESS, &out),
              ERROR_INVALID_PARAMETER);
    // Depth is counted from the root, not from the handle: one more level is too many below the
    // deepest key, however short the path is.
    EXPECT_EQ(regCreateKey(bottom, "below", KEY_ALL_ACCESS, &out), ERROR_INVALID_PARAMETER);
    // Even opening reports a bad parameter here, not a missing key, since no such key could exist.
    EXPECT_EQ(regOpenKey(bottom, "below", KEY_READ, &out), ERROR_INVALID_PARAMETER);
    // A copy that would take keys below the deepest level is refused as a whole.
    create(HKEY_CURRENT_USER, "Src\\a\\b");
    // Src holds a, and a holds b, so copying Src adds two levels below the target and copying
    // Src\a adds one.
    HKEY src = create(HKEY_CURRENT_USER, "Src");
    // One level above the deepest. This key already exists as part of the chain made for bottom.
    HKEY almost = create(HKEY_CURRENT_USER, deepPath(kRegMaxKeyDepth - 1, "k").c_str());
    EXPECT_EQ(regCopyTree(src, "a", almost), ERROR_SUCCESS) << "one level below fits";
    const std::string before = readFile(userFile());
    // Here b would land one level too deep. The unchanged text shows that a was not copied on its
    // own before the refusal.
    EXPECT_EQ(regCopyTree(src, nullptr, almost), ERROR_CANTWRITE);
    EXPECT_EQ(readFile(userFile()), before);

    // A name of exactly the longest length is still accepted.
    create(HKEY_CURRENT_USER, std::string(kRegMaxKeyName, 'n').c_str());
    EXPECT_EQ(regOpenKey(HKEY_CURRENT_USER, deepest.c_str(), KEY_READ, &out), ERROR_SUCCESS)
        << "the hive stays readable";
    regCloseKey(out);

    // A hand-made hive deeper than that is not ours.
    const std::string header = "Windows Registry Editor Version 5.00\n\n";
    // Written to the machine hive, so the user hive built above plays no part. The limit applies
    // when a file is read as well as when keys are created.
    writeFile(machineFile(),
              header + "[HKEY_LOCAL_MACHINE\\" + deepPath(kRegMaxKeyDepth + 1, "k") + "]\n");
    EXPECT_EQ(regOpenKey(HKEY_LOCAL_MACHINE, "k", KEY_READ, &out), ERROR_BADDB);
}

// A change whose hive text would be larger than the reader takes is refused: the file stays as
// it was and every value in it stays readable.
TEST_F(RegistryTest, AChangeThatWouldOutgrowTheHiveIsRefusedAndTheFileKept) {
    HKEY root = create(HKEY_CURRENT_USER, "Keep");
    const Bytes v = dwordBytes(7);
    ASSERT_EQ(regSetValue(root, "value", REG_DWORD, v.data(), 4), ERROR_SUCCESS);
    // Each chain of the deepest keys with the longest names takes half of the limit.
    const std::string name(kRegMaxKeyName, 'a');
    HKEY first{};
    ASSERT_EQ(regCreateKey(HKEY_CURRENT_USER, deepPath(kRegMaxKeyDepth, name).c_str(),
                           KEY_ALL_ACCESS, &first),
              ERROR_SUCCESS);
    m_open.push_back(first);
    struct stat before {};
    ASSERT_EQ(stat(userFile().c_str(), &before), 0);
    // Makes sure the first chain fitted, so that the refusal below comes from adding the second.
    ASSERT_LT(before.st_size, static_cast<off_t>(kRegMaxHiveText));

    HKEY second{};
    // Built from another letter, so the two chains share no key and the second needs as much text
    // as the first.
    const std::string other = deepPath(kRegMaxKeyDepth, std::string(kRegMaxKeyName, 'b'));
    EXPECT_EQ(regCreateKey(HKEY_CURRENT_USER, other.c_str(), KEY_ALL_ACCESS, &second),
              ERROR_CANTWRITE);
    struct stat after {};
    ASSERT_EQ(stat(userFile().c_str(), &after), 0);
    // A file put in place of the old one would have another inode even if its size were the same.
    EXPECT_EQ(after.st_ino, before.st_ino) << "the hive file was not replaced";
    EXPECT_EQ(after.st_size, before.st_size);

    std::uint32_t type = 0;
    Bytes back;
    EXPECT_EQ(query(root, "value", type, back), ERROR_SUCCESS);
    EXPECT_EQ(back, v);
    EXPECT_EQ(regSetValue(root, "more", REG_DWORD, v.data(), 4), ERROR_SUCCESS)
        << "small changes go on";
}

TEST_F(RegistryTest, ReadOnlyMachineHiveRefusesWriteAccessOnly) {
    HKEY k = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\RO");
    const Bytes v = dwordBytes(3);
    ASSERT_EQ(regSetValue(k, "x", REG_DWORD, v.data(), 4), ERROR_SUCCESS);
    const std::string before = readFile(machineFile());

    // Set while k is open: the variable counts at each call, not only when a handle is opened.
    setenv("ZV_REGISTRY_HKLM_READONLY", "1", 1);
    HKEY out{};
    EXPECT_EQ(regOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\RO", KEY_ALL_ACCESS, &out),
              ERROR_ACCESS_DENIED);
    // WRITE_DAC is treated as write access too, though it changes no value.
    EXPECT_EQ(regOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\RO", WRITE_DAC, &out), ERROR_ACCESS_DENIED);
    EXPECT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\RO", KEY_WRITE, &out),
              ERROR_ACCESS_DENIED);
    // Reading is all that is asked for, but creating the missing key would change the hive.
    EXPECT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\New", KEY_READ, &out),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(regSetValue(k, "x", REG_DWORD, v.data(), 4), ERROR_ACCESS_DENIED)
        << "a handle opened before still cannot write";
    EXPECT_EQ(regSetValue(HKEY_LOCAL_MACHINE, "x", REG_DWORD, v.data(), 4), ERROR_ACCESS_DENIED);
    EXPECT_EQ(regDeleteTree(HKEY_LOCAL_MACHINE, "SOFTWARE"), ERROR_ACCESS_DENIED);

    std::uint32_t disposition = 0;
    // For a key that exists, regCreateKey with KEY_READ only opens it, so it works on a read-only
    // hive; the disposition tells the two cases apart.
    ASSERT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\RO", KEY_READ, &out, &disposition),
              ERROR_SUCCESS);
    m_open.push_back(out);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    std::uint32_t type = 0;
    Bytes back;
    EXPECT_EQ(query(out, "x", type, back), ERROR_SUCCESS);
    EXPECT_EQ(back, v);
    // The variable covers the machine hive alone.
    HKEY user = create(HKEY_CURRENT_USER, "SOFTWARE\\RO");
    EXPECT_EQ(regSetValue(user, "x", REG_DWORD, v.data(), 4), ERROR_SUCCESS);
    EXPECT_EQ(readFile(machineFile()), before);
}

TEST_F(RegistryTest, ReadsAHandEditedFile) {
    // Mixes what an editor may leave behind: a byte order mark, both kinds of line end, a comment,
    // spaces around a line and its equals sign, upper-case keywords and digits, and a hex list
    // over several lines.
    writeFile(machineFile(),
              "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
              "\r\n"
              "; written by hand\r\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ZORVA Systems\\CT_API]\r\n"
              "\"Port1\"=\"PCSC;[RWT=\\\"FWC\\\" ];3;0;reader\"\r\n"
              "\"LogfileName\"=\"C:\\temp\\ct.log\"\r\n"
              "  \"LogLevel\" = DWORD:0000000F  \r\n"
              "@=\"default\"\r\n"
              "\"Blob\"=hex:01,02,\\\r\n"
              "  0A,0b,\\\r\n"
              "  ff\r\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ZORVA Systems\\CT_API\\TIMINGS]\n"
              "\"RdConstant\"=dword:2710\n"
              "\"RdConstant\"=dword:1388\n");
    HKEY k{};
    ASSERT_EQ(regOpenKey(HKEY_LOCAL_MACHINE, "software\\zorva systems\\ct_api", KEY_READ, &k),
              ERROR_SUCCESS);
    m_open.push_back(k);
    std::uint32_t type = 0;
    Bytes back;
    ASSERT_EQ(query(k, "Port1", type, back), ERROR_SUCCESS);
    // An escaped quote inside the string comes back as a plain quote and does not end it.
    EXPECT_EQ(back, bytesOf("PCSC;[RWT=\"FWC\" ];3;0;reader"));
    ASSERT_EQ(query(k, "LogfileName", type, back), ERROR_SUCCESS);
    EXPECT_EQ(back, bytesOf("C:\\temp\\ct.log")) << "an unescaped backslash is taken as it is";
    ASSERT_EQ(query(k, "LogLevel", type, back), ERROR_SUCCESS);
    EXPECT_EQ(back, dwordBytes(15));
    ASSERT_EQ(query(k, "", type, back), ERROR_SUCCESS);
    EXPECT_EQ(back, bytesOf("default"));
    ASSERT_EQ(query(k, "Blob", type, back), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_BINARY);
    // The three lines of the list join into one value: 0A and 0b are 10 and 11, ff is 255.
    EXPECT_EQ(back, (Bytes{1, 2, 10, 11, 255}));
    HKEY t{};
    ASSERT_EQ(regOpenKey(k, "TIMINGS", KEY_READ, &t), ERROR_SUCCESS);
    m_open.push_back(t);
    ASSERT_EQ(query(t, "RdConstant", type, back), ERROR_SUCCESS);
    // Fewer than eight digits are accepted and still hexadecimal: 1388 is 5000, while the earlier
    // 2710 would be 10000.
    EXPECT_EQ(back, dwordBytes(5000)) << "the later line wins, as on import";
}

TEST_F(RegistryTest, RefusesMalformedHiveTextAndKeepsTheFile) {
    const std::string header = "Windows Registry Editor Version 5.00\n\n";
    const std::string section = "[HKEY_LOCAL_MACHINE\\K]\n";
    // Each text is wrong in one way, among them a foreign root, the delete forms with a minus
    // sign, nine digits in a dword, three in a hex byte, and a continuation with no line after it.
    // The last entry passes its length of 10 because the zero inside would otherwise end the
    // string early.
    const std::string bad[] = {
        "REGEDIT4\n\n" + section,
        "garbage\n",
        header + "\"x\"=dword:1\n",  // a value before any section
        header + "[HKEY_CURRENT_USER\\K]\n",
        header + "[HKEY_LOCAL_MACHINE\\K\n",
        header + "[HKEY_LOCAL_MACHINE\\a\\\\b]\n",
        header + "[-HKEY_LOCAL_MACHINE\\K]\n",
        header + section + "\"x\"=-\n",
        header + section + "\"x\"=\"open\n",
        header + section + "\"x\"=\"a\" trailing\n",
        header + section + "\"x\"=dword:xyz\n",
        header + section + "\"x\"=dword:123456789\n",
        header + section + "\"x\"=dword:\n",
        header + section + "\"x\"=hex:1g\n",
        header + section + "\"x\"=hex:100\n",
        header + section + "\"x\"=hex(2:00\n",
        header + section + "\"x\"=hex:01,\\\n",
        header + section + "\"x\" dword:1\n",
        header + section + "just words\n",
        header + section + std::string("\"x\"=\"a\0b\"\n", 10),
    };
    for (const std::string& text : bad) {
        writeFile(machineFile(), text);
        HKEY k{};
        EXPECT_EQ(regOpenKey(HKEY_LOCAL_MACHINE, "K", KEY_READ, &k), ERROR_BADDB) << text;
        // Changes fail like reads: writing the hive out again would lose whatever text could not
        // be understood.
        EXPECT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, "New", KEY_ALL_ACCESS, &k), ERROR_BADDB) << text;
        const Bytes v = dwordBytes(1);
        EXPECT_EQ(regSetValue(HKEY_LOCAL_MACHINE, "x", REG_DWORD, v.data(), 4), ERROR_BADDB);
        EXPECT_EQ(readFile(machineFile()), text) << "a bad hive is never overwritten";
    }
    // The other hive is not affected.
    HKEY u = create(HKEY_CURRENT_USER, "Fine");
    EXPECT_NE(u, HKEY{});
}

TEST_F(RegistryTest, EachCallSeesChangesOfAnotherProcess) {
    HKEY k = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared");
    const Bytes v1 = dwordBytes(1);
    ASSERT_EQ(regSetValue(k, "n", REG_DWORD, v1.data(), 4), ERROR_SUCCESS);
    std::uint32_t type = 0;
    Bytes back;
    // Makes this process read the hive before the child changes it, so that data kept from this
    // read would show up as stale below.
    ASSERT_EQ(query(k, "n", type, back), ERROR_SUCCESS);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        HKEY c{};
        // 2 takes as many characters in the file as 1, and the extra value is added and removed
        // again, so the file ends at its old size.
        const Bytes v2 = dwordBytes(2);
        const bool ok =
            regOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", KEY_WRITE, &c) == ERROR_SUCCESS &&
            regSetValue(c, "n", REG_DWORD, v2.data(), 4) == ERROR_SUCCESS &&
            regSetValue(c, "same size", REG_DWORD, v2.data(), 4) == ERROR_SUCCESS &&
            regDeleteValue(c, "same size") == ERROR_SUCCESS;
        // Leaves without running TearDown, which would delete the directory the parent still
        // needs.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Uses the handle opened before the fork, so an open handle must not pin the old content.
    ASSERT_EQ(query(k, "n", type, back), ERROR_SUCCESS);
    EXPECT_EQ(back, dwordBytes(2)) << "a file of the same size with new content is read again";
}

TEST_F(RegistryTest, EachReadSeesAnEditInPlaceOfTheSameSize) {
    // A tool that rewrites the file in place keeps its inode and size, and may keep its
    // modification time as well.
    const timespec kept[2] = {{1000000000, 0}, {1000000000, 0}};
    // Many quick rounds, each with another digit than the one before (9 is followed by 0), so one
    // stale read is enough to fail.
    for (std::uint32_t i = 0; i < 50; ++i) {
        // i % 10 is always one digit, which keeps the file's length the same in every round.
        writeFile(
            machineFile(),
            "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\K]\n\"n\"=dword:0000000" +
                std::to_string(i % 10) + "\n");
        ASSERT_EQ(utimensat(AT_FDCWD, machineFile().c_str(), kept, 0), 0);
        HKEY k{};
        ASSERT_EQ(regOpenKey(HKEY_LOCAL_MACHINE, "K", KEY_READ, &k), ERROR_SUCCESS);
        std::uint32_t type = 0;
        Bytes back;
        EXPECT_EQ(query(k, "n", type, back), ERROR_SUCCESS);
        EXPECT_EQ(back, dwordBytes(i % 10)) << "edit " << i;
        regCloseKey(k);
    }
}

TEST_F(RegistryTest, HiveFilesHaveTheirModes) {
    create(HKEY_LOCAL_MACHINE, "M");
    create(HKEY_CURRENT_USER, "U");
    struct stat st {};
    ASSERT_EQ(stat(machineFile().c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(stat(userFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "a user's settings stay private";
    // An administrator's choice of mode survives the next change.
    ASSERT_EQ(chmod(machineFile().c_str(), 0640), 0);
    // Creating M2 forces a change to the hive; the mode must come through it instead of falling
    // back to 0644.
    create(HKEY_LOCAL_MACHINE, "M2");
    ASSERT_EQ(stat(machineFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(regHivePath(HKEY_LOCAL_MACHINE), machineFile());
    // A handle that is no root has no hive file, and the answer is an empty path.
    EXPECT_EQ(regHivePath(HKEY{77}), "");
}

}  // namespace
}  // namespace zv::platform
