// The fatal report of a switch-off that failed is made without the task lock: an error device
// that does not take its input (a FIFO nobody reads yet) holds up no other client, and a holder
// that dies while its report waits leaves the region to the next request. Linux only (see
// tests/CMakeLists.txt): the Win32 host opens its error device for appending, and Windows has no
// file that a writer waits on until a reader comes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "regions/switch_support.h"

namespace {

using namespace switch_test;

class ErrorDeviceSwitchTest : public InternalMemorySwitchTest {};

TEST_F(ErrorDeviceSwitchTest, AnErrorDeviceThatTakesNoInputHoldsUpNobody) {
    ASSERT_EQ(mkfifo(errdev.c_str(), 0600), 0);
    start_holder({"take:16:3000", "free:80000000", "take:16:10"}, variant("disable_fails"),
                 {{"ORVI_ERRDEV", errdev}});
    ASSERT_TRUE(remote_calls_become("enable 1\ndisable 1\n")) << "the holder never switched off";

    // The switch-off failed and its report waits for a reader of the error device. The buffer
    // is given back already; the region is not free before the switch-off is over.
    ASSERT_TRUE(general_heap_clients_go_on());
    expect_switching(imem_switching_off);
    EXPECT_EQ(state().id_total[imem_id], 0u);
    EXPECT_EQ(state().id_max[imem_id], 0x3000u);
    EXPECT_EQ(orvi_malloc(0x1000, imem_id), 0u);
    EXPECT_EQ(read_file(remote_log), "enable 1\ndisable 1\n");
    expect_switching(imem_switching_off);

    // Somebody reads the device: the report goes through, and the holder goes on.
    const int reader = open(errdev.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    std::string report;
    bool ended = false;
    EXPECT_TRUE(within_bound([&] {
        char bytes[256];
        const ssize_t got = read(reader, bytes, sizeof bytes);
        if (got > 0) report.append(bytes, static_cast<size_t>(got));
        ended = got == 0 && !report.empty();
        return ended;
    }));
    close(reader);
    EXPECT_EQ(report.rfind("ERR_FATAL: internal_memory.cpp line ", 0), 0u) << report;
    EXPECT_EQ(count_of(report, "\r\n"), 1u) << report;
    ASSERT_EQ(wait_for_holder(), 0);
    EXPECT_EQ(read_file(holder_output), "80000000\nok\n80000000\n") << "released, so lent again";
    EXPECT_EQ(state().imem.imem_enabled, imem_on);
    EXPECT_EQ(imem().used_bytes, 0x10u);
    EXPECT_EQ(state().id_total[imem_id], 0x10u);
}

TEST_F(ErrorDeviceSwitchTest, AHolderDeadInTheFatalReportLeavesTheRegionToTheNextRequest) {
    ASSERT_EQ(mkfifo(errdev.c_str(), 0600), 0);
    start_holder({"take:16:2000", "free:80000000"}, variant("disable_fails"),
                 {{"ORVI_ERRDEV", errdev}});
    ASSERT_TRUE(remote_calls_become("enable 1\ndisable 1\n"));
    kill_holder_and_take_over(imem_switching_off);
}

}  // namespace
