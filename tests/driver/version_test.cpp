// The version resource of kelbridge.dll, as the platform's version
// functions report it and as its string table lays it out.
#include <windows.h>

#include <gtest/gtest.h>

#include "../golden/installation.h"
#include "kelbridge/version.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// A file beside the test program: the bridge, or a tool.
std::string BinPath(const std::string& file) {
  // The directory comes from the running program's own path, so the current directory doesn't
  // matter: C:\t\a.exe and kelbridge.dll give C:\t\kelbridge.dll.
  char path[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, path, sizeof path);
  std::string text = path;
  return text.substr(0, text.rfind('\\')) + "\\" + file;
}

// Returns the raw version data, or an empty vector when the file has none or it can't be read;
// callers assert on that before querying.
std::vector<char> VersionInfo(const std::string& file = "kelbridge.dll") {
  std::string path = BinPath(file);
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeA(path.c_str(), &handle);
  std::vector<char> data(size);
  if (size == 0 || !GetFileVersionInfoA(path.c_str(), 0, size, data.data())) data.clear();
  return data;
}

std::string Query(std::vector<char>& data, const std::string& key) {
  void* value = nullptr;
  UINT length = 0;
  if (!VerQueryValueA(data.data(), ("\\StringFileInfo\\040904b0\\" + key).c_str(), &value, &length)) return "<none>";
  // The length counts the terminator, which is dropped here; the test for zero keeps the unsigned
  // subtraction from wrapping.
  return std::string(static_cast<const char*>(value), length > 0 ? length - 1 : 0);
}

TEST(VersionResource, FixedPartCarriesTheVersionsAndKind) {
  std::vector<char> data = VersionInfo();
  ASSERT_FALSE(data.empty());
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueA(data.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  // The release's numbers, and the interface's.
  EXPECT_EQ(fixed->dwFileVersionMS, (KELBRIDGE_VERSION_MAJOR << 16) | KELBRIDGE_VERSION_MINOR);
  // Each DWORD packs two 16-bit numbers, the first in the high half: patch 0 and build 380 give
  // 380.
  EXPECT_EQ(fixed->dwFileVersionLS, (KELBRIDGE_VERSION_PATCH << 16) | KELBRIDGE_VERSION_BUILD);
  EXPECT_EQ(fixed->dwProductVersionMS, (KELBRIDGE_VERSION_MAJOR << 16) | KELBRIDGE_VERSION_MINOR);
  // The same fields again, now against numbers written by hand, so that a wrong macro in version.h
  // can't vouch for itself.
  EXPECT_EQ(fixed->dwFileVersionMS, GOLDEN_FILE_VERSION_MS);
  EXPECT_EQ(fixed->dwFileVersionLS, GOLDEN_FILE_VERSION_LS);
  EXPECT_EQ(fixed->dwProductVersionMS, GOLDEN_PRODUCT_VERSION_MS);
  // The build number belongs to the file version alone: this half is 0 where the file's is 380.
  EXPECT_EQ(fixed->dwProductVersionLS, GOLDEN_PRODUCT_VERSION_LS);
  EXPECT_EQ(fixed->dwFileFlagsMask, 0x3Fu);
  EXPECT_EQ(fixed->dwFileFlags, 0u);
  EXPECT_EQ(fixed->dwFileOS, 0x40004u);
  EXPECT_EQ(fixed->dwFileType, 2u);
  EXPECT_EQ(fixed->dwFileSubtype, 0u);
  EXPECT_EQ(fixed->dwFileDateMS, 0u);
  EXPECT_EQ(fixed->dwFileDateLS, 0u);
}

TEST(VersionResource, StringTableGivesTheFixedTexts) {
  std::vector<char> data = VersionInfo();
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(Query(data, "Comment"), "04 2020,   ");
  EXPECT_EQ(Query(data, "FileVersion"), GOLDEN_FILE_VERSION_TEXT);
  EXPECT_EQ(Query(data, "InternalName"), "KELBRIDGE");
  EXPECT_EQ(Query(data, "OriginalFilename"), "KELBRIDGE.DLL");
  EXPECT_EQ(Query(data, "ProductVersion"), GOLDEN_PRODUCT_VERSION_TEXT);
  // These texts only have to exist; their wording is left free, save for the name looked for in
  // FileDescription below.
  for (const char* key : {"CompanyName", "FileDescription", "LegalCopyright", "ProductName"}) {
    EXPECT_NE(Query(data, key), "<none>") << key;
  }
  EXPECT_NE(Query(data, "FileDescription").find("kelbridge"), std::string::npos);
}

TEST(VersionResource, EachToolCarriesTheReleasesVersion) {
  for (const char* tool : {"kelbridge-trace.exe", "kelbridge-probe.exe"}) {
    SCOPED_TRACE(tool);
    std::vector<char> data = VersionInfo(tool);
    // A fatal assertion leaves the whole test, so a failure on the first tool also skips the
    // second.
    ASSERT_FALSE(data.empty());
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(data.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
    EXPECT_EQ(fixed->dwFileVersionMS, GOLDEN_FILE_VERSION_MS);
    EXPECT_EQ(fixed->dwFileVersionLS, GOLDEN_FILE_VERSION_LS);
    EXPECT_EQ(fixed->dwFileType, 1u);  // an application
    EXPECT_EQ(Query(data, "FileVersion"), KELBRIDGE_VERSION);
    EXPECT_EQ(Query(data, "OriginalFilename"), tool);
    EXPECT_EQ(Query(data, "ProductName"), "kelbridge");
  }
}

TEST(VersionResource, TranslationMatchesTheStringTable) {
  std::vector<char> data = VersionInfo();
  ASSERT_FALSE(data.empty());
  WORD* translation = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueA(data.data(), "\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation),
                             &length));
  // Four bytes are exactly one pair of language and code page; together the two words spell
  // 040904b0, the table name Query relies on.
  ASSERT_EQ(length, 4u);
  EXPECT_EQ(translation[0], 0x0409);
  EXPECT_EQ(translation[1], 0x04B0);
}

// The resource as stored: one RT_VERSION resource, id 1, language 0x0409,
// and the string table's keys in their order.
struct Block {
  // The three 16-bit words that open each block. The key is a copy, but the pointers below lead
  // into the mapped resource and last only as long as the module stays loaded.
  WORD length, value_length, type;
  std::wstring key;
  const char* children;
  const char* end;
};

// Decodes one block: header, terminated UTF-16 key, padding to four bytes, value, padding again,
// children. For the root, the 15-letter key ends at 6 + 32 = 38, so its value starts at 40; a
// 52-byte value puts the children at 92.
Block ReadBlock(const char* at) {
  Block block;
  std::memcpy(&block.length, at, 2);
  std::memcpy(&block.value_length, at + 2, 2);
  std::memcpy(&block.type, at + 4, 2);
  const auto* key = reinterpret_cast<const wchar_t*>(at + 6);
  block.key = key;
  const char* after_key = at + 6 + (block.key.size() + 1) * 2;
  const char* value = at + ((after_key - at + 3) & ~3);
  // Text blocks (type 1) count their value in 16-bit characters, binary ones in bytes: a text
  // count of 10 is 20 bytes.
  std::size_t value_bytes = block.type == 1 ? block.value_length * 2u : block.value_length;
  block.children = at + ((value - at + value_bytes + 3) & ~std::size_t{3});
  block.end = at + block.length;
  return block;
}

// Lists the direct children only; callers descend level by level. A block with nothing after its
// value gives an empty list, since its children pointer is then at or past its end.
std::vector<Block> Children(const Block& parent) {
  std::vector<Block> children;
  for (const char* at = parent.children; at < parent.end;) {
    children.push_back(ReadBlock(at));
    // A block's length leaves out the padding before its sibling, so 30 advances by 32. The walk
    // needs a nonzero length to move on.
    at += (children.back().length + 3) & ~3;
  }
  return children;
}

// Walks the stored bytes because a lookup by key, as in Query, can't show the order of the keys or
// reveal extra ones.
TEST(VersionResource, IsTheModulesOneResourceWithItsKeysInOrder) {
  // Mapped as data, the bridge runs none of its code and needs none of its imports.
  HMODULE module = LoadLibraryExA(BinPath("kelbridge.dll").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr);
  std::vector<std::string> types;
  // The callback captures nothing, so the vector travels through the LONG_PTR parameter. Numeric
  // types arrive as small integers in the pointer and become decimal text; returning TRUE keeps
  // the enumeration going.
  EnumResourceTypesA(module, [](HMODULE, LPSTR type, LONG_PTR param) -> BOOL {
    reinterpret_cast<std::vector<std::string>*>(param)->push_back(
        IS_INTRESOURCE(type) ? std::to_string(reinterpret_cast<ULONG_PTR>(type)) : type);
    return TRUE;
  }, reinterpret_cast<LONG_PTR>(&types));
  EXPECT_EQ(types, std::vector<std::string>{"16"});
  HRSRC found = FindResourceExA(module, MAKEINTRESOURCEA(16), MAKEINTRESOURCEA(1), 0x0409);
  ASSERT_NE(found, nullptr);
  const char* data = static_cast<const char*>(LockResource(LoadResource(module, found)));
  Block root = ReadBlock(data);
  EXPECT_EQ(root.key, L"VS_VERSION_INFO");
  std::vector<std::wstring> keys;
  for (const Block& child : Children(root)) {
    // Skips the sibling block that holds the translation.
    if (child.key != L"StringFileInfo") continue;
    for (const Block& table : Children(child)) {
      EXPECT_EQ(table.key, L"040904b0");
      for (const Block& entry : Children(table)) keys.push_back(entry.key);
    }
  }
  // Compares the whole list, so a missing, extra or reordered key fails, as would a second string
  // table.
  EXPECT_EQ(keys, (std::vector<std::wstring>{L"Comment", L"CompanyName", L"FileDescription", L"FileVersion",
                                             L"InternalName", L"LegalCopyright", L"OriginalFilename",
                                             L"ProductName", L"ProductVersion"}));
  FreeLibrary(module);
}

}  // namespace
