// The one way every reading command (status, map, check, log, trace, watch) reads a device:
// attach to it without creating it, map what it reads read-only, copy under the task lock a
// number of bytes that the layout bounds (the shared state block; with the chains, one header
// per KB of heap at most), let the lock go, and only then work out what to print from the copy.
// Nothing read under the lock is a loop whose bound comes from the device's own words.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device.h"
#include "model.h"

namespace orvictl {

using read_clock = std::chrono::steady_clock;

// How much a copy takes besides the shared state block.
enum class copy_depth {
    state,    // the shared state block alone
    headers,  // and every general heap's block headers (block_view::header and ::block only)
    buffers,  // and each framed buffer's frame: every block's role, client and requested size
};

struct device_copy {
    std::unique_ptr<shared_state> state = std::make_unique<shared_state>();  // (larger than a stack)
    std::vector<chain_view> chains;  // the general heaps in slot order, block by block
    read_clock::time_point taken{};
    read_clock::duration lock_held{};  // from taking the task lock to releasing it
};

struct device_image;

// Whether a reader reads the heaps' banks (the chains, the library's checker), or the shared state
// block alone. An image read for the state alone puts none of its heap pieces into its scratch
// device: every page they would land on is a page the device makes anew.
enum class reads_heaps : bool { no, yes };

// A saved image made into a scratch device of this process's own, as the device was when it was
// saved; the scratch device goes with the object. A tool_error (exit 2) for an image that
// decode_image refuses, before anything is made.
class image_device {
public:
    explicit image_device(const std::string& path, reads_heaps heaps = reads_heaps::yes);
    ~image_device();
    image_device(const image_device&) = delete;
    image_device& operator=(const image_device&) = delete;

    const std::string& device() const;  // the name of the device that was saved
    const std::string& scratch() const { return scratch_; }
    // The state block as saved, which is the scratch device's: read from the image, a read never
    // makes the device's tmpfs pages that hold nothing.
    void copy_state(shared_state* to) const;

private:
    std::unique_ptr<device_image> image_;
    std::string scratch_;
};

class device_reader {
public:
    // Attaches to the device the options name, or to the image --image names made into a scratch
    // device, and maps it read-only; a tool_error (exit 2) when it does not exist, another build
    // made it, or the image is refused.
    explicit device_reader(const global_options& options, reads_heaps heaps = reads_heaps::yes);

    const std::string& device() const { return device_; }

    // Fills `copy` under the task lock (unless --no-lock or `locked` is false). `under_lock`,
    // when given, runs while the lock is still held, after the copy (the library's own checker,
    // which walks the live heaps the same bounded way). A reader made with reads_heaps::no
    // copies the state block alone, and runs no `under_lock`.
    void copy(device_copy& copy, copy_depth depth, bool locked = true,
              const std::function<void()>& under_lock = {}) const;

private:
    std::unique_ptr<image_device> image_;
    std::string device_;
    bool no_lock_;
    reads_heaps heaps_;
};

// The chain with neighbouring free blocks as one entry each (a pure function of the copy).
chain_view joined_free_runs(const chain_view& chain);

}  // namespace orvictl
