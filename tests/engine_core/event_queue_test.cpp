#include <poll.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "event_queue.h"
#include "frames.h"

namespace {

TEST(EventQueue, PostsFromAnotherThreadWakeTheFdInOrder) {
    EventQueue queue;
    ASSERT_GE(queue.Fd(), 0);
    pollfd p{queue.Fd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    std::thread poster([&] {
        KxWindow* w = queue.Window();
        // Numbers clear of the frame messages, whose lParam must be a block.
        for (uint32_t i = 0; i < 1000; ++i) w->post(w, 2000 + i, i, static_cast<intptr_t>(i));
    });
    std::vector<PostedMessage> got;
    while (got.size() < 1000) {
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        for (PostedMessage& m : queue.TakeAll()) got.push_back(std::move(m));
    }
    poster.join();
    for (uint32_t i = 0; i < 1000; ++i) {
        EXPECT_EQ(got[i].message, 2000 + i);
        EXPECT_EQ(got[i].lParam, static_cast<intptr_t>(i)) << "no frame: lParam as posted";
        EXPECT_EQ(got[i].frame, nullptr);
    }
    EXPECT_EQ(poll(&p, 1, 0), 0) << "drained: no wake-up left";
}

TEST(EventQueue, WaitPopTimesOutAndFreesLeftFrames) {
    PostedMessage m;
    {
        EventQueue queue;
        EXPECT_FALSE(queue.WaitPop(m, std::chrono::milliseconds(5)));
        queue.Post(WM_MASTER_FRAME, 0, testframes::Block({1, 2, 3}, 1));
        queue.Post(WM_SLAVE_FRAME, 0, testframes::Block({1, 2, 3}, 1));
        ASSERT_TRUE(queue.WaitPop(m, std::chrono::milliseconds(1000)));
        EXPECT_EQ(m.message, static_cast<uint32_t>(WM_MASTER_FRAME));
        ASSERT_NE(m.frame, nullptr) << "the block is owned from the queue on";
        EXPECT_EQ(m.frame->byteCount, 3);
        EXPECT_EQ(m.lParam, 0);
    }  // the slave frame left in the queue is freed (the leak checker would say so)
}

}  // namespace
