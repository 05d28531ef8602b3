// orvictl status: the golden document of the scripted device, and a device not started.
#include "tools/orvictl_support.h"

#ifdef ORVICTL_PATH

namespace {

using namespace orvictl_test;
using orvi_test::read_file;

// Checks orvictl status on a scripted device, whose JSON must equal the golden document once
// device and host are verified and blanked out, and on a device that nothing has started.
TEST_F(OrvictlTest, StatusJsonMatchesGolden) {
    script_device();
    const tool_run run = orvictl({"--system", device(), "status", "--json", "--relative"});
    ASSERT_EQ(run.code, 0) << describe(run);
    nlohmann::ordered_json doc = nlohmann::ordered_json::parse(run.out);
    EXPECT_EQ(doc["schema_version"], 1);
    EXPECT_EQ(doc["device"], device());
    EXPECT_EQ(doc["host"], ORVICTL_HOST);
    doc["device"] = "DEVICE";
    doc["host"] = "HOST";
    expect_golden("status.json", doc.dump(2) + "\n");
}

TEST_F(OrvictlTest, StatusOfADeviceNotStartedSaysSo) {
    // script_device is left out on purpose here. A device not started is a valid answer, so both
    // forms exit with 0.
    const tool_run text = orvictl({"--system", device(), "status"});
    ASSERT_EQ(text.code, 0) << describe(text);
    EXPECT_NE(text.out.find("not started"), std::string::npos) << text.out;
    const tool_run json = orvictl({"--system", device(), "status", "--json"});
    ASSERT_EQ(json.code, 0) << describe(json);
    EXPECT_EQ(nlohmann::json::parse(json.out)["started"], false);
}


}  // namespace

#endif  // ORVICTL_PATH
