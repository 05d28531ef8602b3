// save, restore and --image: a device's state taken away from it into a file, and a device made
// again from such a file: a scratch one of this process's own to read it as the device was, or
// a named one to go on with.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "commands.h"
#include "heap_manager/heap_frame.h"
#include "image.h"
#include "platform/host.h"
#include "reading.h"
#include "record.h"
#include "text.h"
#include "tool_host.h"

namespace orvictl {

namespace {

device_image read_image_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) throw tool_error(exit_usage, "cannot read image " + path + ": " + std::strerror(errno));
    std::vector<uint8_t> bytes(static_cast<size_t>(file.tellg()));
    file.seekg(0);
    if (!file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) {
        throw tool_error(exit_usage, "cannot read image " + path + ": " + std::strerror(errno));
    }
    device_image image;
    std::string why;
    if (!decode_image(bytes.data(), bytes.size(), &image, &why)) {
        throw tool_error(exit_usage, "image " + path + " is refused: " + why);
    }
    return image;
}

void put_pieces(const std::vector<image_piece>& pieces) {
    // decode_image has checked that every piece lies inside HEAP1 or HEAP2. The pages they touch
    // are made present run by run of neighbouring pages first, in one call a run.
    constexpr uintptr_t page = 4096;
    std::vector<uintptr_t> pages;
    for (const image_piece& piece : pieces) {
        if (piece.bytes.empty()) continue;
        for (uintptr_t at = piece.address / page; at <= (piece.address + piece.bytes.size() - 1) / page; ++at) {
            pages.push_back(at);
        }
    }
    std::sort(pages.begin(), pages.end());
    pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
    for (size_t first = 0, next = 0; first < pages.size(); first = next) {
        for (next = first + 1; next < pages.size() && pages[next] == pages[next - 1] + 1; ++next) {
        }
        tool_host::populate_for_writing(pages[first] * page, (next - first) * page);
    }
    for (const image_piece& piece : pieces) {
        std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(piece.address)), piece.bytes.data(),
                    piece.bytes.size());
    }
}

// Makes device `name`, which must not exist, from `image`, and leaves this process attached to it;
// `made` when this process has just made the device itself and is attached to it. With
// reads_heaps::no the heaps' banks stay as a new device has them.
void make_device(const std::string& name, const device_image& image, bool made = false,
                 reads_heaps heaps = reads_heaps::yes) {
    if (!made && host::device_exists(name)) {
        throw tool_error(exit_usage, "device " + name + " exists; restore makes a new device ('orvictl reset' it first)");
    }
    if (!made && !host::attach(name)) throw tool_error(exit_usage, "cannot make device " + name);
    // A new block is zero behind the library's initial image until written: behind the initial
    // image, the pages that hold something alone are written.
    image.state.put(reinterpret_cast<uint8_t*>(shared_state_block), shared_state_image_bytes);
    if (heaps == reads_heaps::no) return;
    put_pieces(image.banks);
    put_pieces(image.frames);
}

void piece_at(std::vector<image_piece>& pieces, uint32_t address, uint32_t length) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
    pieces.push_back({address, std::vector<uint8_t>(bytes, bytes + length)});
}

}  // namespace

image_device::image_device(const std::string& path, reads_heaps heaps)
    : image_(std::make_unique<device_image>(read_image_file(path))),
      scratch_(adopt_load_time_device()) {
    const bool made = !scratch_.empty();
    if (!made) {
        scratch_ = strf("orvictl-image-%lu", static_cast<unsigned long>(tool_host::process_id()));
        host::power_cycle(scratch_);  // one left by a process of the same id that was killed
    }
    make_device(scratch_, *image_, made, heaps);
    std::fprintf(stderr, "orvictl: image %s: device %s as %s's orvictl saved it at %s UTC%s\n", path.c_str(),
                 image_->device.c_str(), image_->host.c_str(), event_time(image_->saved_us).c_str(),
                 image_->with_data ? ", heaps' contents included" : "");
}

image_device::~image_device() { host::power_cycle(scratch_); }

const std::string& image_device::device() const { return image_->device; }

void image_device::copy_state(shared_state* to) const {
    image_->state.put(reinterpret_cast<uint8_t*>(to), sizeof(shared_state));
}

int run_save(const global_options& options, const std::string& path, bool with_data) {
    const device_reader reader(options);
    device_image image;
    image.device = reader.device();
    image.host = tool_host::host_name;
    image.with_data = with_data;
    image.layout = host::state_layout_version;
    image.saved_us = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
    const host::task_lock_word lock = host::task_lock_holder();  // as it was before the save took it
    image.lock_holder = lock.thread;
    image.lock_next = host::task_lock_next_holder();
    device_copy copy;
    // The library's own bytes, read under the same lock as the copy: a block header per block and
    // each framed buffer's header and trailer.
    reader.copy(copy, copy_depth::buffers, true, [&] {
        for (const chain_view& chain : copy.chains) {
            for (const block_view& b : chain.blocks) {
                piece_at(image.frames, b.block, block_header_bytes);
                // A block in use (the spacer, a buffer, one whose frame is damaged) keeps its frame
                // where its alloc_header's size puts the trailer, as the checker looks for it.
                if (b.role == block_role::free || b.header.size < buffer_offset) continue;
                piece_at(image.frames, b.block + block_header_bytes, sizeof(alloc_header));
                alloc_header frame;
                std::memcpy(&frame, addr_ptr<alloc_header>(b.block + block_header_bytes), sizeof frame);
                const uint64_t trailer = (uint64_t{b.block} + buffer_offset + frame.size + 3) & ~uint64_t{3};
                if (trailer + sizeof(alloc_trailer) <= uint64_t{b.block} + b.header.size) {
                    piece_at(image.frames, static_cast<uint32_t>(trailer), sizeof(alloc_trailer));
                }
            }
        }
        // With data, every block in use whole: what its client wrote. A free block's bytes are
        // what a buffer left behind, nobody's data, and stay out.
        if (with_data) {
            for (const chain_view& chain : copy.chains) {
                for (const block_view& b : chain.blocks) {
                    if (b.role != block_role::free) piece_at(image.banks, b.block, b.header.size);
                }
            }
        }
    });
    const auto* state = reinterpret_cast<const uint8_t*>(copy.state.get());
    image.state = paged_bytes::of(state, sizeof(shared_state));
    const std::vector<uint8_t> bytes = encode_image(image);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!file.flush()) throw tool_error(exit_usage, "cannot write " + path + ": " + std::strerror(errno));
    std::printf("%s: image of device %s, %zu bytes (%s)\n", path.c_str(), image.device.c_str(), bytes.size(),
                with_data ? "the heaps' contents included" : "the library's own bytes alone: no client's data");
    return exit_ok;
}

int run_restore(const global_options& options, const std::string& path) {
    if (options.system.empty()) throw tool_error(exit_usage, "restore needs --system NAME: the device to make");
    if (!options.image.empty()) throw tool_error(exit_usage, "restore reads its own FILE; --image is for reading commands");
    const device_image image = read_image_file(path);
    const std::string& name = options.system;
    make_device(name, image);
    device_copy copy;
    std::vector<std::string> violations;
    global_options reading = options;
    device_reader(reading).copy(copy, copy_depth::state, true, [&] { violations = check_device(*copy.state, nullptr); });
    if (!violations.empty()) {
        host::power_cycle(name);
        throw tool_error(exit_usage, "image " + path + " is refused: the checker finds its state unsound (" +
                                         violations.front() + "); nothing was made");
    }
    std::printf("device %s made from image %s (device %s as %s's orvictl saved it%s)\n", name.c_str(), path.c_str(),
                image.device.c_str(), image.host.c_str(),
                image.with_data ? ", heaps' contents included" : "; the buffers' contents read as zero");
    return exit_ok;
}

}  // namespace orvictl
