// The installed package as a client developer gets it: `cmake --install` of this build into a
// temporary prefix, then examples/ built against the installed tree with find_package and with
// pkg-config, and run on a device of its own. The tree is moved after installing before anything
// is built against it, so that nothing may lean on the folder it was installed to.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/host.h"
#include "support/device.h"

namespace {

namespace fs = std::filesystem;
using orvi_test::read_file;

const std::vector<std::string> seven = {
    "orvi_boot_init",     "orvi_free",   "orvi_get_phys_addr", "orvi_get_virt_addr",
    "orvi_malloc",        "orvi_phys_to_virt", "orvi_virt_to_phys",
};

struct Result {
    int status = -1;  // exit status, or 128 + signal
    std::string output;  // standard output and standard error
};

std::string quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

Result shell(const std::string& command) {
    Result result;
    FILE* pipe = popen(("exec 2>&1; " + command).c_str(), "r");
    if (pipe == nullptr) return result;
    char chunk[4096];
    while (size_t got = std::fread(chunk, 1, sizeof chunk, pipe)) result.output.append(chunk, got);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// The names that `nm -D --defined-only` lists for a shared library, in its order.
std::vector<std::string> defined_dynamic_symbols(const fs::path& library) {
    const Result listed = shell(quote(ORVI_NM) + " -D --defined-only " + quote(library));
    EXPECT_EQ(listed.status, 0) << listed.output;
    std::vector<std::string> names;
    std::istringstream lines(listed.output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string field, last;
        while (fields >> field) last = field;  // the name is the last column
        if (!last.empty()) names.push_back(last);
    }
    return names;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class InstalledPackage : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/orvi_install_XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        root_ = folder;
        prefix_ = root_ / "prefix";
        const Result installed = shell(quote(ORVI_CMAKE_COMMAND) + " --install " +
                                       quote(ORVI_BUILD_DIR) + " --prefix " + quote(prefix_));
        ASSERT_EQ(installed.status, 0) << installed.output;
        device_ = orvi_test::unique_device_name("pkg");
    }

    void TearDown() override {
        if (!device_.empty()) host::power_cycle(device_);
        if (!root_.empty()) fs::remove_all(root_);
    }

    fs::path libdir() const { return prefix_ / ORVI_INSTALL_LIBDIR; }

    // Configures a project against the installed tree, with this build's generator, and with
    // nothing but CMAKE_PREFIX_PATH to find the package by.
    std::string configure(const fs::path& source, const fs::path& build) const {
        return quote(ORVI_CMAKE_COMMAND) + " -S " + quote(source) + " -B " + quote(build) +
               " -G " + quote(ORVI_CMAKE_GENERATOR) + " -DCMAKE_MAKE_PROGRAM=" +
               quote(ORVI_MAKE_PROGRAM) + " -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF" +
               " -DCMAKE_PREFIX_PATH=" + quote(prefix_);
    }

    fs::path remote_log() const { return root_ / "remote.log"; }
    static fs::path example_source() { return fs::path(ORVI_SOURCE_DIR) / "examples"; }

    // Moves the installed tree, as copying a staged install elsewhere does.
    void relocate() {
        const fs::path moved = root_ / "moved";
        fs::rename(prefix_, moved);
        prefix_ = moved;
    }

    // The shared objects of this test's device: there once a client has started the library.
    std::vector<std::string> device_objects() const {
        std::vector<std::string> found;
        const std::string start = "orvi." + device_ + ".";
        for (const auto& entry : fs::directory_iterator("/dev/shm")) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(start, 0) == 0) found.push_back(name);
        }
        return found;
    }

    // Runs a client on this test's device, with only the installed library folder to find
    // libraries in (the loader then looks for libvandrel.so beside libwce_orvi.so alone), and the
    // remote client library's switch calls logged.
    Result run_client(const fs::path& binary) const {
        // A cross build's client runs under its emulator, which hands the environment on.
        std::string command;
        for (const std::string& word : orvi_test::target_command(binary)) {
            command += quote(word) + " ";
        }
        return shell("env -u ORVI_LIBPATH ORVI_SYSTEM=" + quote(device_) +
                     " ORVI_DEBUG=off ORVI_REMOTE_LOG=" + quote(remote_log()) +
                     " LD_LIBRARY_PATH=" + quote(libdir()) + " " + command);
    }

    // Every step of the example succeeded, on this test's device, and the internal memory was
    // switched on and off through the installed libvandrel.so.
    void expect_example_succeeded(const Result& run) const {
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_TRUE(contains(run.output, "device " + device_ + "\n")) << run.output;
        EXPECT_TRUE(run.output.ends_with("done\n")) << run.output;
        EXPECT_EQ(read_file(remote_log()), "enable 1\ndisable 1\n");
        EXPECT_FALSE(device_objects().empty()) << "nothing of device " << device_ << " in /dev/shm";
    }

    fs::path root_;
    fs::path prefix_;
    std::string device_;
};

TEST_F(InstalledPackage, InstallsTheClientFilesAndNothingElse) {
    const std::string lib = ORVI_INSTALL_LIBDIR;
    const std::string config =
        std::string(ORVI_BUILD_CONFIG).empty() ? "noconfig" : ORVI_BUILD_CONFIG;
    std::set<std::string> expected = {
        std::string(ORVI_INSTALL_INCLUDEDIR) + "/wce_orvi.h",
        lib + "/libwce_orvi.so",
        lib + "/libwce_orvi.so.1",
        lib + "/libwce_orvi.so.1.0.0",
        lib + "/libvandrel.so",  // the real one; its test variants stay in the build tree
        lib + "/cmake/wce_orvi/wce_orviConfig.cmake",
        lib + "/cmake/wce_orvi/wce_orviConfigVersion.cmake",
        lib + "/cmake/wce_orvi/wce_orviTargets.cmake",
        lib + "/cmake/wce_orvi/wce_orviTargets-" + config + ".cmake",
        lib + "/pkgconfig/wce_orvi.pc",
        std::string(ORVI_INSTALL_DATADIR) + "/wce_orvi/wce_orvi.def",
    };
    if (ORVI_HAS_ORVICTL) expected.insert(std::string(ORVI_INSTALL_BINDIR) + "/orvictl");

    std::set<std::string> installed;
    for (const auto& entry : fs::recursive_directory_iterator(prefix_)) {
        if (!entry.is_directory()) {
            installed.insert(entry.path().lexically_relative(prefix_).generic_string());
        }
    }
    EXPECT_EQ(installed, expected);

    // Relative links, so that the tree may be moved; the real file carries the full version.
    EXPECT_EQ(fs::read_symlink(libdir() / "libwce_orvi.so"), "libwce_orvi.so.1");
    EXPECT_EQ(fs::read_symlink(libdir() / "libwce_orvi.so.1"), "libwce_orvi.so.1.0.0");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(libdir() / "libwce_orvi.so.1.0.0")));

    const fs::path source = ORVI_SOURCE_DIR;
    EXPECT_EQ(read_file(prefix_ / ORVI_INSTALL_INCLUDEDIR / "wce_orvi.h"),
              read_file(source / "include" / "wce_orvi.h"));
    EXPECT_EQ(read_file(prefix_ / ORVI_INSTALL_DATADIR / "wce_orvi" / "wce_orvi.def"),
              read_file(source / "src" / "wce_orvi.def"));
}

TEST_F(InstalledPackage, TheLibraryHasItsSonameAndExportsExactlyTheSevenFunctions) {
    const fs::path library = libdir() / "libwce_orvi.so";
    const Result dynamic = shell(quote(ORVI_READELF) + " -d " + quote(library));
    ASSERT_EQ(dynamic.status, 0) << dynamic.output;
    EXPECT_TRUE(contains(dynamic.output, "(SONAME)") &&
                contains(dynamic.output, "Library soname: [libwce_orvi.so.1]"))
        << dynamic.output;
    // A search path left in would point the installed library back into the build tree.
    EXPECT_FALSE(contains(dynamic.output, "(RPATH)") || contains(dynamic.output, "(RUNPATH)"))
        << dynamic.output;

    EXPECT_EQ(defined_dynamic_symbols(library), seven);
    // Both switches: not the test variant without a switch-off.
    const std::vector<std::string> remote = defined_dynamic_symbols(libdir() / "libvandrel.so");
    EXPECT_EQ(std::set<std::string>(remote.begin(), remote.end()),
              (std::set<std::string>{"orvi_remote_imem_disable", "orvi_remote_imem_enable"}));
}

TEST_F(InstalledPackage, FindPackageAcceptsVersionsOfTheSameMajorVersionUpToItsOwn) {
    relocate();
    const fs::path probe = root_ / "version_probe";
    fs::create_directories(probe);
    {
        std::FILE* file = std::fopen((probe / "CMakeLists.txt").c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs("cmake_minimum_required(VERSION 3.16)\nproject(probe NONE)\n"
                   "find_package(wce_orvi ${WANTED} REQUIRED)\n"
                   "if(NOT TARGET wce_orvi::wce_orvi)\n"
                   "  message(FATAL_ERROR \"no target wce_orvi::wce_orvi\")\nendif()\n",
                   file);
        std::fclose(file);
    }
    const struct {
        const char* wanted;
        bool found;
    } cases[] = {{"", true},     {"1", true},    {"1.0", true}, {"1.0.0", true},
                 {"1.1", false}, {"2.0", false}, {"0.9", false}};
    for (const auto& c : cases) {
        const fs::path build = probe / (std::string("build_") + c.wanted);
        const Result configured = shell(configure(probe, build) + " -DWANTED=" + c.wanted);
        EXPECT_EQ(configured.status == 0, c.found)
            << "version " << c.wanted << "\n" << configured.output;
    }
}

TEST_F(InstalledPackage, FindPackageBuildsTheExampleAndItRunsOnItsOwnDevice) {
    relocate();
    const fs::path build = root_ / "build_cmake";
    const Result configured = shell(
        configure(example_source(), build) + " -DCMAKE_C_COMPILER=" + quote(ORVI_C_COMPILER) +
        " -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS=" +
        quote(std::string("-Wall -Wextra -Werror ") + ORVI_SANITIZE_FLAGS) +
        " -DCMAKE_EXE_LINKER_FLAGS=" + quote(ORVI_SANITIZE_FLAGS));
    ASSERT_EQ(configured.status, 0) << configured.output;
    // The package came from the moved tree, not from anywhere else on the machine.
    EXPECT_TRUE(contains(read_file(build / "CMakeCache.txt"),
                         "wce_orvi_DIR:PATH=" + (libdir() / "cmake" / "wce_orvi").string() + "\n"));
    const Result built = shell(quote(ORVI_CMAKE_COMMAND) + " --build " + quote(build));
    ASSERT_EQ(built.status, 0) << built.output;

    expect_example_succeeded(run_client(build / "basic_client"));

    // Without libvandrel.so beside the installed library the internal memory cannot be switched
    // on, whatever lies in the build tree: the run above used the installed copy.
    fs::remove(libdir() / "libvandrel.so");
    host::power_cycle(device_);
    fs::remove(remote_log());
    const Result without_remote = run_client(build / "basic_client");
    EXPECT_EQ(without_remote.status, 1) << without_remote.output;
    EXPECT_TRUE(contains(without_remote.output, "the internal memory was refused"))
        << without_remote.output;
    EXPECT_FALSE(fs::exists(remote_log()));
}

TEST_F(InstalledPackage, PkgConfigBuildsTheExampleAndItRunsOnItsOwnDevice) {
    ASSERT_FALSE(std::string(ORVI_PKG_CONFIG).empty() || contains(ORVI_PKG_CONFIG, "NOTFOUND"))
        << "no pkg-config on this machine";
    relocate();
    const std::string pkg_config = "PKG_CONFIG_PATH=" + quote(libdir() / "pkgconfig") + " " +
                                   quote(ORVI_PKG_CONFIG);
    const Result version = shell(pkg_config + " --modversion wce_orvi");
    EXPECT_EQ(version.status, 0) << version.output;
    EXPECT_EQ(version.output, "1.0.0\n");

    const fs::path binary = root_ / "basic_client_pc";
    const Result built =
        shell(quote(ORVI_C_COMPILER) + " -std=c99 -pedantic -Wall -Wextra -Werror " +
              ORVI_SANITIZE_FLAGS + " " + quote(example_source() / "basic_client.c") + " -o " +
              quote(binary) + " $(" + pkg_config + " --cflags --libs wce_orvi)");
    ASSERT_EQ(built.status, 0) << built.output;

    expect_example_succeeded(run_client(binary));
}

}  // namespace
