// Work brackets whose handlers fail: the component must not stay "in work" for good.
#include "KvComponent.h"

#include <gtest/gtest.h>

#include <stdexcept>

TEST(WorkBracket, AThrowingBeginHandlerLeavesTheLevelWhereItWas)
{
    // Directly, through a bracket, and through a work relay (the IO handler's way): after the
    // failed begin the next bracket is an outermost one again and fires begin and end.
    for (bool relayed : {false, true}) {
        SCOPED_TRACE(relayed ? "relayed" : "direct");
        auto owner = NewComponent<TKvComponent>();
        auto child = NewComponent<TKvComponent>();
        if (relayed)
            child->SetWorkRelay(owner.get());
        TKvComponent& source = relayed ? *child : *owner;
        int begins = 0;
        int ends = 0;
        bool fail = true;
        owner->OnWorkBegin = [&](TObject*, TWorkMode, int64_t) {
            ++begins;
            if (fail)
                throw std::runtime_error("progress bar gone");
        };
        owner->OnWorkEnd = [&](TObject*, TWorkMode) { ++ends; };

        EXPECT_THROW(KvWorkBracket(source, wmWrite, 10), std::runtime_error);
        EXPECT_FALSE(owner->InWork(wmWrite));
        EXPECT_THROW(source.NotifyWorkBegin(wmRead), std::runtime_error);
        EXPECT_FALSE(owner->InWork(wmRead));

        fail = false;
        {
            KvWorkBracket bracket(source, wmWrite);
            EXPECT_TRUE(owner->InWork(wmWrite));
        }
        EXPECT_FALSE(owner->InWork(wmWrite));
        EXPECT_EQ(begins, 3);
        EXPECT_EQ(ends, 1);
    }
}
