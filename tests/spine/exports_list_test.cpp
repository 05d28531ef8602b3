// The exported names of libwce_orvi.so, the client header, the module-definition file of the
// device build and the version script stay in step: exactly the seven functions, with the
// ordinals 1 to 7 in the alphabetical order of their names.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Kept in alphabetical order, because the tests compare whole vectors and the position also gives
// the ordinal: orvi_free is second and has ordinal 2.
const std::vector<std::string> seven = {
    "orvi_boot_init",     "orvi_free",   "orvi_get_phys_addr", "orvi_get_virt_addr",
    "orvi_malloc",        "orvi_phys_to_virt", "orvi_virt_to_phys",
};

// This file lies in tests/spine/ of the source tree.
const std::filesystem::path source_root =
    std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();

// A file that cannot be opened yields an empty string rather than an error, so callers assert that
// the text is not empty before they search it.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Returns the first capture group of every match in text order, so the pattern must contain at
// least one group.
std::vector<std::string> matches(const std::string& text, const std::regex& pattern) {
    std::vector<std::string> found;
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
        found.push_back((*it)[1]);
    }
    return found;
}

TEST(ExportsList, TheLibraryExportsExactlyTheSevenFunctions) {
    const std::string library = std::string(ORVI_LIBRARY_DIR) + "/libwce_orvi.so";
    ASSERT_TRUE(std::filesystem::exists(library)) << library;
    // nm sorts by name by default, which is why its output can be compared without sorting. Error
    // output is merged in so that a failure message shows it.
    const std::string command = "nm -D --defined-only '" + library + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char chunk[4096];
    while (size_t got = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, got);
    // pclose returns the command's exit status, so a missing or failing nm stops the test here
    // instead of looking like an empty export list.
    ASSERT_EQ(pclose(pipe), 0) << output;

    std::vector<std::string> names;
    std::vector<std::string> types;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string address, type, name;
        fields >> address >> type >> name;
        if (name.empty()) {  // an absolute symbol has no address column
            name = type;
            type = address;
        }
        names.push_back(name);
        types.push_back(type);
    }
    EXPECT_EQ(names, seven) << output;
    // T marks a global symbol in the code section, so an exported variable would fail here even
    // under an expected name.
    for (size_t i = 0; i < types.size(); ++i) EXPECT_EQ(types[i], "T") << names[i];
}

TEST(ExportsList, TheHeaderDeclaresTheSevenFunctions) {
    const std::string header = read_text(source_root / "include" / "wce_orvi.h");
    ASSERT_FALSE(header.empty());
    // The pattern expects a return type of one word between ORVI_API and the function name.
    auto declared = matches(header, std::regex(R"(ORVI_API\s+\w+\s+(\w+)\s*\()"));
    // The header may declare the functions in any order, so only the set of names matters.
    std::sort(declared.begin(), declared.end());
    EXPECT_EQ(declared, seven);
    EXPECT_NE(header.find("extern \"C\""), std::string::npos);
}

TEST(ExportsList, TheDefinitionFileNumbersThemAlphabetically) {
    const std::string def = read_text(source_root / "src" / "wce_orvi.def");
    ASSERT_FALSE(def.empty());
    EXPECT_NE(def.find("LIBRARY wce_orvi"), std::string::npos);
    // A line such as "orvi_free @2" gives the name and the number 2. The trailing blanks in the
    // pattern also accept a carriage return left by getline.
    const std::regex entry(R"(^\s*(\w+)\s+@(\d+)\s*$)");
    std::vector<std::string> names;
    std::vector<int> ordinals;
    std::istringstream lines(def.substr(def.find("EXPORTS")));
    std::string line;
    std::getline(lines, line);  // EXPORTS
    while (std::getline(lines, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        std::smatch m;
        // Any line after EXPORTS that is neither blank nor a plain entry stops the test, so extra
        // keywords cannot slip in unnoticed.
        ASSERT_TRUE(std::regex_match(line, m, entry)) << "unexpected line: " << line;
        names.push_back(m[1]);
        ordinals.push_back(std::stoi(m[2]));
    }
    // Not sorted first, unlike the header's names, because the order in the file is itself under
    // test.
    EXPECT_EQ(names, seven);
    EXPECT_EQ(ordinals, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
}

TEST(ExportsList, TheVersionScriptKeepsEverythingElseLocal) {
    const std::string map = read_text(source_root / "src" / "wce_orvi.map");
    ASSERT_FALSE(map.empty());
    const size_t global = map.find("global:");
    const size_t local = map.find("local:");
    ASSERT_NE(global, std::string::npos);
    ASSERT_NE(local, std::string::npos);
    // Only the text between the two labels is searched, so names listed under local do not count
    // as exported.
    auto listed = matches(map.substr(global, local - global), std::regex(R"((\w+)\s*;)"));
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, seven);
    // The search starts at the local label, so a wildcard under global would not satisfy it.
    EXPECT_NE(map.find("*;", local), std::string::npos);
}

}  // namespace
