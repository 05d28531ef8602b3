// The commands that change a device: a debug switch, an allocation, a release and the report
// through the library's exports, and a power cycle.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "commands.h"
#include "reading.h"
#include "heap_manager/heap_registry.h"
#include "inspection/device_view.h"
#include "platform/host.h"
#include "regions/exclusive_regions.h"
#include "text.h"
#include "tool_host.h"
#include "wce_orvi.h"

namespace orvictl {

namespace {

// Dashes and underscores count as the same letter here: "snap-on-alloc", or a mix such as
// "snap-on_alloc", is looked up as "snap_on_alloc". An unknown name throws with exit_usage, and
// the message repeats the name as the user typed it.
inspection::debug_switch switch_named(const std::string& name) {
    std::string canonical = name;
    for (char& c : canonical) {
        if (c == '-') c = '_';
    }
    inspection::debug_switch which{};
    if (!inspection::debug_switch_from_name(canonical, &which)) {
        throw tool_error(exit_usage, "no such switch: " + name +
                                         " (snap-on-alloc, snap-on-free or snap-after-free)");
    }
    return which;
}

// The reverse of the folding in switch_named, for output: "snap_on_alloc" is shown as
// "snap-on-alloc", a spelling that the command line takes back.
std::string dashed(const char* name) {
    std::string text = name;
    for (char& c : text) {
        if (c == '_') c = '-';
    }
    return text;
}

// What the address is to the attached device: the slot it lies in and whether it is a buffer
// that a release would take back. The caller holds the task lock.
struct address_lookup {
    // -1 means that the address lies in no heap. A slot of 0 or more with live still false means
    // an address inside a heap at which no releasable buffer was found; client and size carry
    // meaning only when live is true.
    int32_t slot = -1;
    bool live = false;
    uint32_t client = 0;
    uint32_t size = 0;
};

// Returns copies of the id and size, not pointers into the device, so run_free can still print
// them after the release has changed the frame or record they came from.
address_lookup look_up(uint32_t address) {
    address_lookup found;
    found.slot = containing_heap(address);
    if (found.slot < 0) return found;
    const shared_state& s = *shared_state_block;
    const heap_entry& e = s.registry[found.slot];
    const heap_kind kind = kind_of(e);
    // A general heap keeps a header per buffer, so live_buffer decides. The other kinds handled
    // below have one record each in the plan, and so at most one live buffer.
    if (kind == heap_kind::general) {
        if (const alloc_header* header = live_buffer(&e, address)) {
            found = {found.slot, true, header->id, header->size};
        }
        return found;
    }
    const region_rec* record = kind == heap_kind::graphics    ? &s.plan[plan_graphics]
                               : kind == heap_kind::carve_out ? &s.plan[plan_carve]
                               : kind == heap_kind::internal_memory ? &s.plan[plan_imem]
                                                                    : nullptr;
    // Only the exact base of the region counts, and only while bytes are in use. With a base of
    // 0x1000, the address 0x1010 still reports its slot but is not live. Internal memory must also
    // be switched on, or its record is ignored. A heap of a kind not listed above has no record
    // and is never live.
    if (record != nullptr && record->used_bytes != 0 && address == record->base &&
        (kind != heap_kind::internal_memory || s.imem.imem_enabled == imem_on)) {
        found = {found.slot, true, record->owner_id, record->used_bytes};
    }
    return found;
}

// A file that cannot be opened reads as empty text, the same as an empty file; the caller gets no
// error.
std::string read_all(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

// Checks the switch name and the value before it touches the device, so a typing mistake changes
// nothing. The old state is read through a read-only view and the new one is written by device
// name, in two separate steps: "was" tells the state just before the write, not one exchanged with
// it atomically.
int run_switch(const global_options& options, const std::string& name, const std::string& value) {
    const inspection::debug_switch which = switch_named(name);
    if (value != "on" && value != "off") {
        throw tool_error(exit_usage, "a switch is turned 'on' or 'off', not '" + value + "'");
    }
    const std::string device = target_device(options);
    inspection::device_view view;
    std::string why;
    if (!inspection::open_device_view(device, inspection::view_access::read_only, &view, &why)) {
        // The view fails for a missing device as well as for one it cannot read. Asking again
        // whether the device exists gives the missing one the same message as the other commands;
        // else the reason from the view is passed on.
        if (!host::device_exists(device)) throw tool_error(exit_usage, "no such device: " + device);
        throw tool_error(exit_usage, why);
    }
    // The word lies in the mapping of the view, so it must be read before the view is closed. The
    // load is atomic because processes on the device may be using the switch meanwhile.
    const bool was_on = __atomic_load_n(inspection::debug_switch_word(view.state, which), __ATOMIC_SEQ_CST) != 0;
    inspection::close_device_view(&view);
    if (!inspection::set_debug_switch(device, which, value == "on")) {
        throw tool_error(exit_usage, "cannot write the switches of device " + device);
    }
    std::printf("%s: %s (was %s)\n", dashed(inspection::debug_switch_name(which)).c_str(), value.c_str(),
                was_on ? "on" : "off");
    return exit_ok;
}

// Standard output gets the address alone, so that a script can capture it and pass it to run_free;
// the explanations go to standard error.
int run_alloc(const global_options& options, const std::string& size_text, const std::string& id_text,
              bool create) {
    // Both numbers are parsed before attaching, since with create set the attach may make a new
    // device.
    const uint32_t size = number_argument(size_text, "SIZE");
    const uint32_t id = number_argument(id_text, "--id");
    const std::string device = target_device(options);
    if (create) attach_or_create(device);
    else attach_existing(device);
    const uint32_t address = orvi_malloc(size, id);
    // Address 0 is the library's refusal. It ends in exit_refused, which keeps it apart from the
    // exit_usage of a wrong command line.
    if (address == 0) {
        std::fprintf(stderr, "orvictl: the library refused %s bytes for client %u (its debug output "
                             "says why)\n", hex(size).c_str(), id);
        return exit_refused;
    }
    std::printf("0x%08x\n", address);
    std::fprintf(stderr, "orvictl: client %u holds %s bytes at 0x%08x; it stays allocated until "
                         "'orvictl free 0x%08x'\n", id, hex(size).c_str(), address, address);
    return exit_ok;
}

// Without force, only an address that look_up finds live reaches the library. With force both
// checks are skipped, but the lookup still runs, because its result chooses the message at the
// end. The errors thrown below leave through the lock guard, whose destructor frees the task lock.
int run_free(const global_options& options, const std::string& address_text, bool force) {
    const uint32_t address = number_argument(address_text, "ADDRESS");
    const std::string device = target_device(options);
    attach_existing(device);
    // Looked up and released under one hold of the task lock (it nests in the release), so that
    // nobody releases the buffer in between.
    task_lock_guard lock(false);
    const address_lookup found = look_up(address);
    if (!force) {
        if (found.slot < 0) {
            throw tool_error(exit_usage, strf("0x%08x lies in no heap of device %s", address, device.c_str()));
        }
        if (!found.live) {
            throw tool_error(exit_usage,
                             strf("0x%08x is no live buffer of slot %d (%s); --force hands it to the "
                                  "library all the same",
                                  address, found.slot,
                                  heap_name(*shared_state_block, shared_state_block->registry[found.slot]).c_str()));
        }
    }
    // orvi_free returns nothing to go by, so a refusal is recognised by this counter: if it read 4
    // before the call and reads 5 after, the library turned the release down. It must be read
    // before the call and under the same lock.
    const uint32_t refused_before = shared_state_block->failures.bad_free_count;
    orvi_free(address);
    if (found.live && shared_state_block->failures.bad_free_count != refused_before) {
        // A damaged frame whose id or size the client's total does not back.
        std::printf("the library refused 0x%08x (client %u, %s bytes by its frame; see the failure "
                    "record)\n",
                    address, found.client, hex(found.size).c_str());
        return exit_refused;
    }
    if (found.live) {
        std::printf("released 0x%08x: client %u, %s bytes\n", address, found.client, hex(found.size).c_str());
    } else {
        // Reached only with force, for an address outside the heaps or one that is not live. The
        // command still ends in exit_ok, as handing the address over was all that was asked.
        std::printf("handed 0x%08x to the library (no live buffer; see the failure record)\n", address);
    }
    return exit_ok;
}

// Points ORVI_DEBUG at a temporary file, asks for the report, puts the variable back and then
// sorts the captured lines. With an image, its scratch device is used and the target device is not
// consulted.
int run_report(const global_options& options) {
    // An image's report is its scratch device's: the library reports what the image holds.
    const std::unique_ptr<image_device> image =
        options.image.empty() ? nullptr : std::make_unique<image_device>(options.image);
    attach_existing(image ? image->scratch() : target_device(options));
    // The report is debug output; catch it in a file of our own to show it here.
    std::string why;
    const std::string path = tool_host::make_temporary_file(&why);
    if (path.empty()) throw tool_error(exit_usage, "cannot make a file for the report: " + why);
    const char* previous = std::getenv("ORVI_DEBUG");
    // The value is copied because changing the environment may invalidate the pointer that getenv
    // returned. Afterwards previous serves only to tell an unset variable from an empty one.
    const std::string original = previous != nullptr ? previous : "";
    tool_host::set_environment("ORVI_DEBUG", path.c_str());
    host::reload_environment();
    // Size 0 with report_id is the request for the report, not an allocation, so there is no
    // address to keep or release.
    orvi_malloc(0, report_id);
    // A variable that was unset is removed again rather than left empty. The reload after this,
    // like the one after the redirection, makes the changed setting count.
    if (previous != nullptr) tool_host::set_environment("ORVI_DEBUG", original.c_str());
    else tool_host::unset_environment("ORVI_DEBUG");
    host::reload_environment();
    const std::string captured = read_all(path);
    std::remove(path.c_str());

    // The report lines go to standard output, the rest where debug output goes.
    std::istringstream lines(captured);
    std::string line;
    std::string others;
    while (std::getline(lines, line)) {
        // getline removes only the "\n", so a "\r\n" ending leaves a "\r" behind. It is dropped
        // here and put back for the lines that are passed on as debug output.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("[ORVI_ID]", 0) == 0) std::printf("%s\n", line.c_str());
        else others += line + "\r\n";
    }
    // Follows the setting that was in force before: "off" drops these lines, an unset or empty
    // value or "stderr" sends them to standard error, and anything else is taken as a file name.
    if (!others.empty() && original != "off") {
        if (original.empty() || original == "stderr") {
            std::fputs(others.c_str(), stderr);
        } else {
            // Appends, so that earlier debug output in the file survives; binary mode keeps the
            // "\r\n" endings as they are.
            std::ofstream sink(original, std::ios::app | std::ios::binary);
            sink << others;
        }
    }
    return exit_ok;
}

// Works by device name and attaches to nothing itself. A missing device is an error here, not
// something to create.
int run_reset(const global_options& options) {
    const std::string device = target_device(options);
    if (!host::device_exists(device)) throw tool_error(exit_usage, "no such device: " + device);
    // Counted before the power cycle, so that the number is about the old device. A negative count
    // means that the host cannot tell, which gets the vaguer warning below.
    const int running = tool_host::processes_on_device(device);
    if (!host::power_cycle(device)) throw tool_error(exit_usage, "cannot power-cycle device " + device);
    std::printf("device %s power-cycled: the next process that loads the library finds a fresh device\n",
                device.c_str());
    if (running > 0) {
        // Picks singular or plural wording: 1 gives "1 process still running ... keeps its
        // mappings", 3 gives "3 processes still running ... keep their mappings".
        const bool one = running == 1;
        std::fprintf(stderr, "orvictl: warning: %d process%s still running on device %s keep%s %s mappings "
                             "of the old device and go%s on using them; restart %s\n",
                     running, one ? "" : "es", device.c_str(), one ? "s" : "", one ? "its" : "their",
                     one ? "es" : "", one ? "it" : "them");
    } else if (running < 0) {
        std::fprintf(stderr, "orvictl: warning: processes still running on device %s, if any, keep their "
                             "mappings of the old device and go on using them; restart them\n", device.c_str());
    }
    return exit_ok;
}

}  // namespace orvictl
