// Ringing and call records, driven through the host's own message paths.
#include "support/rig.h"

namespace {

class Calls : public rig::Test {
protected:
    void SetUp() override
    {
        rig::Test::SetUp();
        load_module();
    }
};

TEST_F(Calls, FirstMessageRingsAtOnceAndEveryIntervalUntilAnswered)
{
    receive(service_account_, rig::caller("c1"), "hi");
    EXPECT_EQ(sounds(), 1u);
    EXPECT_EQ(rig::recorded().sounds[0].event, PURPLE_SOUND_FIRST_RECEIVE);
    EXPECT_EQ(rig::recorded().sounds[0].account, service_account_);
    clock.advance_seconds(2); // "/more" goes out and the call waits again
    clock.advance_seconds(28);
    EXPECT_EQ(sounds(), 2u);
    clock.advance_seconds(30);
    EXPECT_EQ(sounds(), 3u);
}

} // namespace
