// orvictl save, --image and restore: every reading command reads an image as it read the device
// at the save, an image holds no client's bytes unless asked to, a restored device allocates where
// the saved one would have, and a bad image is refused before anything is made of it.
#include <zstd.h>

#include "tools/orvictl_support.h"

#ifdef ORVICTL_PATH

namespace {

using namespace orvictl_test;
using orvi_test::read_file;

// Goes through read_file's string and copies each char into an unsigned byte, so that u32_at and
// the checksum work on values 0 to 255.
std::vector<uint8_t> file_bytes(const std::string& path) {
    const std::string text = read_file(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Truncation lets one path serve image after image, even when the next is shorter. The temporary
// stream closes at the end of the statement, so the file is complete before orvictl opens it.
void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Lowest byte first: the bytes 01 02 00 00 give 0x0201, 513. There is no bounds check, so the
// caller must have at + 4 bytes in the vector.
uint32_t u32_at(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v = 0;
    // The byte is widened before the shift; as a plain int, a byte of 0x80 or more shifted by 24
    // would run into the sign bit.
    for (int i = 0; i < 4; ++i) v |= uint32_t{b[at + i]} << (8 * i);
    return v;
}
// Low word first. The high word is widened to 64 bits before it is shifted, since shifting a
// 32-bit value by 32 is undefined.
uint64_t u64_at(const std::vector<uint8_t>& b, size_t at) { return u32_at(b, at) | uint64_t{u32_at(b, at + 4)} << 32; }
// Overwrites in place and never grows the vector, so as_version_1 makes room for a header before
// it fills one in.
void put_u32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
    put_u32(b, at, static_cast<uint32_t>(v));
    put_u32(b, at + 4, static_cast<uint32_t>(v >> 32));
}

// The common reflected CRC-32, bit by bit: it starts from all ones and inverts the result. No
// bytes give 0, and the nine characters 123456789 give 0xCBF43926.
uint32_t crc32_of(const uint8_t* data, size_t size) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        c ^= data[i];
        for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return c ^ 0xFFFFFFFFu;
}

// A section of an image file as docs/orvictl.md lays it out: a header of 32 bytes (kind,
// encoding, length, stored length, CRC-32, 0) at `header`, then the stored bytes.
struct image_section {
    size_t header;
    uint32_t kind, encoding;
    // Stored counts the bytes in the file and is what leads to the next section; length is a
    // separate figure that as_version_1 carries over rather than works out again.
    uint64_t length, stored;
};
constexpr size_t image_header_bytes = 16, section_header_bytes = 32;
constexpr uint32_t words_kind = 1, frames_kind = 4;

// Each step goes over one section header and its stored bytes: a section at 16 that stores 100
// bytes puts the next at 148. A tail too short for a section header ends the walk without a word,
// and nothing checks that the stored bytes are all there, so give it whole images.
std::vector<image_section> sections_of(const std::vector<uint8_t>& b) {
    std::vector<image_section> out;
    for (size_t at = image_header_bytes; at + section_header_bytes <= b.size();) {
        out.push_back({at, u32_at(b, at), u32_at(b, at + 4), u64_at(b, at + 8), u64_at(b, at + 16)});
        at += section_header_bytes + out.back().stored;
    }
    return out;
}

// Returns the first section of the kind. A function with a result cannot use a fatal assertion, so
// a missing kind is recorded as a failure and an all-zero section comes back, with the test
// running on.
image_section section_of(const std::vector<uint8_t>& b, uint32_t kind) {
    for (const image_section& s : sections_of(b)) {
        if (s.kind == kind) return s;
    }
    ADD_FAILURE() << "no section of kind " << kind;
    return {};
}

image_section frames_section(const std::vector<uint8_t>& b) { return section_of(b, frames_kind); }

// The checksum sits 24 bytes into the section header and covers the stored bytes alone, compressed
// or not. A changed field of the section header therefore leaves it valid.
void put_crc(std::vector<uint8_t>& b, const image_section& s) {
    put_u32(b, s.header + 24, crc32_of(b.data() + s.header + section_header_bytes, s.stored));
}

// The image as a build of format version 1 wrote it: every compressed section stored plain, and
// no layout word at the end of the image's words.
std::vector<uint8_t> as_version_1(const std::vector<uint8_t>& b) {
    std::vector<uint8_t> out(b.begin(), b.begin() + image_header_bytes);
    // The version is the word at offset 8 of the image header; the rest of that header is carried
    // over as it was.
    put_u32(out, 8, 1);
    for (const image_section& s : sections_of(b)) {
        const uint8_t* stored = b.data() + s.header + section_header_bytes;
        std::vector<uint8_t> plain(stored, stored + s.stored);
        uint32_t encoding = s.encoding;
        // Encodings from 2 up are the zstd form of the encoding two below, so 2 becomes 0. The
        // frame must state its content size, because the buffer is sized from it before
        // decompression. Input is read from b and not from plain, which the resize changes.
        if (encoding >= 2) {
            plain.resize(ZSTD_getFrameContentSize(stored, s.stored));
            EXPECT_EQ(ZSTD_decompress(plain.data(), plain.size(), stored, s.stored), plain.size());
            encoding -= 2;
        }
        uint64_t length = s.length;
        // This must follow decompression, since only the plain bytes end in the layout word. Both
        // the bytes and the stated length lose its four bytes.
        if (s.kind == words_kind) {
            plain.resize(plain.size() - 4);
            length -= 4;
        }
        // The offset is taken before the vector grows. The new 32 bytes are zero, which leaves the
        // last word of the section header 0 as the layout wants.
        const size_t header = out.size();
        out.resize(header + section_header_bytes);
        put_u32(out, header, s.kind);
        put_u32(out, header + 4, encoding);
        put_u64(out, header + 8, length);
        put_u64(out, header + 16, plain.size());
        put_u32(out, header + 24, crc32_of(plain.data(), plain.size()));
        out.insert(out.end(), plain.begin(), plain.end());
    }
    return out;
}

class OrvictlImageTest : public OrvictlTest {
protected:
    // The device's name keeps the files of different devices apart, and `what` those of one test.
    // The path is not put on the list for removal; the caller does that.
    std::string image_path(const std::string& what) { return "/tmp/orvictl_test_" + device() + "-" + what + ".img"; }
    void TearDown() override {
        // Removing a file that was never written merely fails, so a path may be listed before
        // anything is made at it.
        for (const std::string& path : made_) std::remove(path.c_str());
        OrvictlTest::TearDown();
    }
    // Saves the device; the path of the image.
    std::string save(const std::string& what, bool with_data) {
        const std::string path = image_path(what);
        // Listed before the tool runs, so that a save that fails half-way leaves no file behind.
        made_.push_back(path);
        std::vector<std::string> args{"--system", device(), "save", path};
        if (with_data) args.push_back("--with-data");
        const tool_run run = orvictl(args);
        EXPECT_EQ(run.code, 0) << describe(run);
        return path;
    }
    std::vector<std::string> made_;
};

TEST_F(OrvictlImageTest, EveryReadingCommandReadsAnImageAsItReadTheDevice) {
    script_device();
    const std::string image = save("all", false);
    const std::string trace_live = image + ".live.json", trace_image = image + ".image.json";
    made_.insert(made_.end(), {trace_live, trace_image});
    // report last: it adds the report's events to the live device's record.
    const std::vector<std::vector<std::string>> commands = {
        {"status"}, {"status", "--json"}, {"--relative", "status", "--json"}, {"map"}, {"map", "--runs", "--json"},
        {"check"}, {"log"}, {"log", "--json", "--client", "1"}, {"watch", "--once"}, {"trace", "--out", ""},
        {"report", "--html", ""}, {"report"},
    };
    for (const std::vector<std::string>& command : commands) {
        // An empty word in a command stands for the output file: {"trace", "--out", ""} runs with
        // trace_live on the device and with trace_image on the image.
        const auto run_on = [&](const std::vector<std::string>& source, const std::string& trace) {
            std::vector<std::string> args = source;
            for (const std::string& word : command) args.push_back(word.empty() ? trace : word);
            return orvictl(args);
        };
        const tool_run live = run_on({"--system", device()}, trace_live);
        const tool_run read = run_on({"--image", image}, trace_image);
        const std::string name = command[0] == "--relative" ? "status --relative" : command[0];
        // The codes are compared with each other and not with 0, as what matters is that both
        // sources are judged alike.
        EXPECT_EQ(live.code, read.code) << name << ": " << describe(read);
        EXPECT_NE(read.err.find("orvictl: image " + image + ": device " + device() + " as " + ORVICTL_HOST), std::string::npos)
            << name << ": " << read.err;
        // The second test catches report --html, which also writes a file. The two runs write to
        // different paths, so each path is replaced by FILE before the printed text is compared.
        if (command[0] == "trace" || command.back().empty()) {
            EXPECT_EQ(read_file(trace_live), read_file(trace_image));
            EXPECT_EQ(replace_all(live.out, trace_live, "FILE"), replace_all(read.out, trace_image, "FILE"));
        } else if (command[0] == "watch") {
            EXPECT_EQ(normalised_frame(live.out, device()), normalised_frame(read.out, device()));
        } else {
            EXPECT_EQ(live.out, read.out) << name;
        }
    }
    // An image does not change, and is no device to act on.
    for (const std::vector<std::string>& command :
         std::vector<std::vector<std::string>>{{"watch"}, {"alloc", "16", "--id", "0"}, {"reset"}}) {
        std::vector<std::string> args{"--image", image};
        args.insert(args.end(), command.begin(), command.end());
        const tool_run run = orvictl(args);
        EXPECT_EQ(run.code, 2) << command[0] << ": " << describe(run);
    }
}

TEST_F(OrvictlImageTest, AnImageHoldsTheClientsBytesOnlyWithData) {
    script_device();
    const std::string secret = "a client's own bytes, 0123456789";
    // Written into the device's memory before both saves, so the two images differ only by the
    // option. The 32 characters go in without a terminator.
    std::memcpy(addr_ptr<char>(heap1_first_), secret.data(), secret.size());
    const std::string without = save("without", false);
    const std::string with = save("with", true);
    // Both searches run over the raw file, so with the option the text must stand there in one
    // piece.
    EXPECT_EQ(read_file(without).find(secret), std::string::npos);
    EXPECT_NE(read_file(with).find(secret), std::string::npos);
    // Both read the same: the commands read the library's own bytes alone.
    const tool_run a = orvictl({"--image", without, "map", "--json"});
    const tool_run b = orvictl({"--image", with, "map", "--json"});
    EXPECT_EQ(a.code, 0) << describe(a);
    EXPECT_EQ(a.out, b.out);
}

TEST_F(OrvictlImageTest, RestoreMakesADeviceThatAllocatesWhereTheSavedOneWould) {
    script_device();
    const std::string image = save("restore", false);
    const std::string copy = "copy-" + device();
    const tool_run restored = orvictl({"--system", copy, "restore", image});
    ASSERT_EQ(restored.code, 0) << describe(restored);
    EXPECT_EQ(orvictl({"--system", copy, "check"}).code, 0);
    // Each size is asked of both devices before the next, so they keep the same history and a
    // later difference cannot come from an uneven number of allocations.
    for (const char* size : {"0x3000", "0x40", "0x100000"}) {
        const tool_run there = orvictl({"--system", copy, "alloc", size, "--id", "4"});
        const tool_run here = orvictl({"--system", device(), "alloc", size, "--id", "4"});
        EXPECT_EQ(here.code, 0) << describe(here);
        EXPECT_EQ(there.code, 0) << describe(there);
        EXPECT_EQ(there.out, here.out) << size;
    }
    // It makes a device, never overwrites one.
    const tool_run again = orvictl({"--system", copy, "restore", image});
    EXPECT_EQ(again.code, 2) << describe(again);
    EXPECT_NE(again.err.find("device " + copy + " exists"), std::string::npos) << again.err;
    // The TearDown of this class removes files alone, so the copied device is dropped here.
    host::power_cycle(copy);
}

// One way to spoil an image: damage edits a fresh copy of a good one, and message is a piece of
// the refusal expected on stderr. As damage is a plain function pointer, its lambdas cannot
// capture.
struct bad_image {
    const char* name;
    void (*damage)(std::vector<uint8_t>& bytes);
    const char* message;
};

TEST_F(OrvictlImageTest, ABadImageIsRefusedWithExitTwoAndNothingIsMade) {
    script_device();
    const std::string good = save("good", true);
    // The expected messages also fix which check speaks first. An image of no bytes has the wrong
    // magic, while 12 bytes with the right magic are cut short of the 16-byte header. Changing a
    // section's length leaves its checksum valid, so decompression has to notice. Damage to stored
    // bytes that is meant to get past the checksum needs put_crc afterwards.
    const bad_image cases[] = {
        {"empty", [](std::vector<uint8_t>& b) { b.clear(); }, "wrong magic"},
        {"wrong magic", [](std::vector<uint8_t>& b) { b[0] = 'X'; }, "wrong magic"},
        {"newer version", [](std::vector<uint8_t>& b) { b[8] = 3; }, "of format version 3; this build reads versions 1 to 2"},
        {"cut in the header", [](std::vector<uint8_t>& b) { b.resize(12); }, "truncated in its header"},
        {"cut half-way", [](std::vector<uint8_t>& b) { b.resize(b.size() / 2); }, "truncated in section"},
        {"a byte changed", [](std::vector<uint8_t>& b) { b[b.size() - 100] ^= 0x10; }, "fails its checksum"},
        {"bytes behind the end", [](std::vector<uint8_t>& b) { b.push_back(0); }, "bytes follow its last section"},
        {"a compressed section's length changed",
         [](std::vector<uint8_t>& b) { put_u64(b, frames_section(b).header + 8, frames_section(b).length + 1); },
         "section 4 does not decompress to its length"},
        {"no zstd frame, its checksum put right",
         [](std::vector<uint8_t>& b) {
             const image_section s = frames_section(b);
             b[s.header + section_header_bytes] ^= 0xFF;  // the frame's magic number
             put_crc(b, s);
         },
         "section 4 does not decompress to its length"},
        {"a compressed section in a version 1 image", [](std::vector<uint8_t>& b) { b[8] = 1; },
         "is of no known kind"},
        {"a state block of another layout, its checksum put right",
         [](std::vector<uint8_t>& b) {
             const image_section s = section_of(b, words_kind);
             // Counted back from the end of the stored bytes, which is the layout word only while
             // this section is stored plain; in a zstd frame those bytes would belong to the
             // frame.
             const size_t layout = s.header + section_header_bytes + s.stored - 4;
             put_u32(b, layout, u32_at(b, layout) + 1);
             put_crc(b, s);
         },
         "of another layout: its shared state block is of layout"},
    };
    const std::string bad = image_path("bad");
    made_.push_back(bad);
    const std::string target = "restored-" + device();
    for (const bad_image& c : cases) {
        // Read anew for each case, so that damage does not add up.
        std::vector<uint8_t> bytes = file_bytes(good);
        c.damage(bytes);
        write_bytes(bad, bytes);
        const tool_run read = orvictl({"--image", bad, "status"});
        EXPECT_EQ(read.code, 2) << c.name << ": " << describe(read);
        EXPECT_EQ(read.out, "") << c.name;
        EXPECT_NE(read.err.find("image " + bad + " is refused: "), std::string::npos) << c.name << ": " << read.err;
        EXPECT_NE(read.err.find(c.message), std::string::npos) << c.name << ": " << read.err;
        // One target name serves all cases, because none of them may bring the device into being.
        const tool_run restore = orvictl({"--system", target, "restore", bad});
        EXPECT_EQ(restore.code, 2) << c.name << ": " << describe(restore);
        EXPECT_FALSE(host::device_exists(target)) << c.name;
    }
    // An image of format version 1, whose sections were never compressed, reads as it did.
    const std::vector<uint8_t> saved = file_bytes(good);
    // Makes sure the saved image has a compressed section, without which the conversion would have
    // nothing to decompress here.
    EXPECT_EQ(frames_section(saved).encoding, 2u);
    write_bytes(bad, as_version_1(saved));
    const tool_run old = orvictl({"--image", bad, "status"});
    EXPECT_EQ(old.code, 0) << describe(old);
    EXPECT_EQ(old.out, orvictl({"--image", good, "status"}).out);

    const tool_run missing = orvictl({"--image", bad + ".missing", "map"});
    EXPECT_EQ(missing.code, 2) << describe(missing);

    // A device whose state the checker refuses: its image reads (check says what is wrong), but
    // makes no device.
    addr_ptr<uint8_t>(heap1_second_ - buffer_offset)[0] ^= 0x01;
    // Saving does not judge the state: the save itself must exit 0, check on its image 1, and
    // restore 2.
    const std::string damaged = save("damaged", false);
    EXPECT_EQ(orvictl({"--image", damaged, "check"}).code, 1);
    const tool_run restore = orvictl({"--system", target, "restore", damaged});
    EXPECT_EQ(restore.code, 2) << describe(restore);
    EXPECT_NE(restore.err.find("the checker finds its state unsound"), std::string::npos) << restore.err;
    EXPECT_FALSE(host::device_exists(target));
}

}  // namespace

#endif  // ORVICTL_PATH
